#include "SimOptions.h"

#include "UsageError.h"

#include <QCommandLineParser>
#include <QSet>

namespace {

[[noreturn]] void refuse(const QString &reason)
{
    throw UsageError(reason.toStdString());
}

QCommandLineOption valueOption(const char *name, const char *description, const char *valueName)
{
    return QCommandLineOption(QLatin1String(name), QString::fromUtf8(description),
                              QLatin1String(valueName));
}

} // namespace

SimOptions SimOptions::parse(const QStringList &arguments)
{
    SimOptions options;
    // "accounting-sim history ..." reads the ledger, "backup ..." copies it;
    // anything else serves it.
    QStringList words = arguments;
    if (words.size() > 1 && words.at(1) == QLatin1String("history")) {
        options.command = Command::History;
        words.removeAt(1);
    } else if (words.size() > 1 && words.at(1) == QLatin1String("backup")) {
        options.command = Command::Backup;
        words.removeAt(1);
    }
    const bool serving = options.command == Command::Serve;

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A reference accounting server for the bonus-credit plug-in.\n"
        "  accounting-sim --listen HOST:PORT --db LEDGER [options]   serve the ledger\n"
        "  accounting-sim history --db LEDGER CARD                    print a card's history\n"
        "  accounting-sim backup --db LEDGER COPY                     copy a SQLite ledger\n"
        "  accounting-sim admin COMMAND ...                           administer a server\n"
        "LEDGER is a SQLite file or mysql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?socket=PATH]."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption db
        = valueOption("db", "The ledger: a SQLite file or a MariaDB URL.", "LEDGER");
    parser.addOption(db);
    const QCommandLineOption listen
        = valueOption("listen", "Address to serve on; port 0 picks a free one.", "HOST:PORT");
    const QCommandLineOption card = valueOption(
        "card", "Adds a card unless the ledger has it (repeatable).", "NUMBER=KOPECKS[:INACTIVE]");
    const QCommandLineOption terminal
        = valueOption("terminal", "Accepts this terminal (repeatable); none: any.", "ID");
    const QCommandLineOption pendingTtl = valueOption(
        "pending-ttl", "Rolls back a pending transaction this old (default 900).", "SECONDS");
    const QCommandLineOption workers = valueOption(
        "workers",
        "Requests served at once, each by a thread with its own ledger connection (default 32).",
        "N");
    const QCommandLineOption maxConnections = valueOption(
        "max-connections",
        "Connections open at once; the oldest idle one makes room for a new one (default 10000).",
        "N");
    const QCommandLineOption maxPerPeer
        = valueOption("max-connections-per-peer",
                      "Connections open at once from one address (default 256).", "N");
    const QCommandLineOption idleTimeout = valueOption(
        "idle-timeout", "Closes a connection idle this long between requests (default 30).",
        "SECONDS");
    const QCommandLineOption requestDeadline = valueOption(
        "request-deadline",
        "Rolls back a request not done in this time and answers an error (default 10).", "SECONDS");
    const QCommandLineOption readDeadline = valueOption(
        "read-deadline", "Closes a connection whose request is not whole this long (default 5).",
        "SECONDS");
    const QCommandLineOption failureLimit
        = valueOption("failure-limit",
                      "Failed commits and rollbacks a terminal may make from one address"
                      " within the window before they are refused (default 20).",
                      "N");
    const QCommandLineOption failureWindow
        = valueOption("failure-window",
                      "The failure limit's window, and how long it holds (default 60).", "SECONDS");
    const QCommandLineOption tlsCert
        = valueOption("tls-cert", "Serves TLS with this certificate (chain) file.", "FILE");
    const QCommandLineOption tlsKey
        = valueOption("tls-key", "The private key of --tls-cert.", "FILE");
    const QCommandLineOption tlsCa = valueOption(
        "tls-ca", "Requires a client certificate signed by a CA in this file.", "FILE");
    const QCommandLineOption tlsCrl = valueOption(
        "tls-crl", "Refuses the certificates this list revokes; read again on SIGHUP.", "FILE");
    const QCommandLineOption cardLogging = valueOption(
        "log-card-numbers", "masked (the default: 20******6789) or full, for a lab.", "HOW");
    const QCommandLineOption adminListen = valueOption(
        "admin-listen", "Serves the administrative service there (host 127.0.0.1 if left out).",
        "[HOST:]PORT");
    const QCommandLineOption metricsListen
        = valueOption("metrics-listen",
                      "Serves /healthz and /metrics over HTTP there (host 127.0.0.1 if left out).",
                      "[HOST:]PORT");
    if (serving) {
        parser.addOptions({listen, card, terminal, pendingTtl, workers, maxConnections, maxPerPeer,
                           idleTimeout, requestDeadline, readDeadline, failureLimit, failureWindow,
                           tlsCert, tlsKey, tlsCa, tlsCrl, cardLogging, adminListen,
                           metricsListen});
    } else if (options.command == Command::History) {
        parser.addPositionalArgument(QStringLiteral("CARD"), QStringLiteral("The card to show."));
    } else {
        parser.addPositionalArgument(QStringLiteral("COPY"),
                                     QStringLiteral("Where the copy goes (replaced if there)."));
    }

    if (!parser.parse(words))
        refuse(parser.errorText());
    if (parser.isSet(help)) {
        options.helpRequested = true;
        options.helpText = parser.helpText();
        return options;
    }
    if (parser.isSet(version)) {
        options.versionRequested = true;
        return options;
    }

    const QStringList positional = parser.positionalArguments();
    if (serving && !positional.isEmpty())
        refuse(QStringLiteral("unexpected argument '%1'").arg(positional.first()));
    if (options.command == Command::History) {
        if (positional.size() != 1)
            refuse(QStringLiteral("history wants one CARD"));
        options.historyCard = positional.first();
    } else if (options.command == Command::Backup) {
        if (positional.size() != 1 || positional.first().isEmpty())
            refuse(QStringLiteral("backup wants one COPY"));
        options.backupFile = positional.first();
    }

    if (parser.isSet(db)) {
        const QString value = parser.value(db);
        if (value.isEmpty())
            refuse(QStringLiteral("--db needs a file name"));
        options.ledger = LedgerAddress::parse(value);
    }
    if (!serving) {
        if (!parser.isSet(db))
            refuse(QStringLiteral("--db FILE is required"));
        // SQLite's online backup copies a file; a MariaDB ledger has its own tools.
        if (options.command == Command::Backup
            && options.ledger.kind != LedgerAddress::Kind::SQLite)
            refuse(QStringLiteral("backup copies a SQLite ledger; for MariaDB use mariadb-dump"
                                  " --single-transaction"));
        return options;
    }

    if (!parser.isSet(listen))
        refuse(QStringLiteral("--listen HOST:PORT is required"));
    parseListen(parser.value(listen), options);
    if (!parser.isSet(db))
        refuse(QStringLiteral("--db FILE is required"));

    QSet<QString> cardNumbers;
    for (const QString &value : parser.values(card)) {
        const CardSeed seed = parseCard(value);
        if (cardNumbers.contains(seed.number))
            refuse(QStringLiteral("card %1 is given twice").arg(seed.number));
        cardNumbers.insert(seed.number);
        options.cards.append(seed);
    }
    for (const QString &value : parser.values(terminal)) {
        if (value.isEmpty())
            refuse(QStringLiteral("--terminal needs an identifier"));
        if (!options.terminals.contains(value))
            options.terminals.append(value);
    }
    // Upper bounds keep the numbers sane: a thread for each worker, and
    // milliseconds that fit in an int.
    if (parser.isSet(pendingTtl))
        options.pendingTtlSeconds
            = parseCount(parser.value(pendingTtl), QStringLiteral("--pending-ttl"), 1, 100 * 86400);
    if (parser.isSet(workers))
        options.workers = parseCount(parser.value(workers), QStringLiteral("--workers"), 1, 1024);
    if (parser.isSet(maxConnections))
        options.maxConnections = parseCount(parser.value(maxConnections),
                                            QStringLiteral("--max-connections"), 1, 1000000);
    if (parser.isSet(maxPerPeer))
        options.maxConnectionsPerPeer = parseCount(
            parser.value(maxPerPeer), QStringLiteral("--max-connections-per-peer"), 1, 1000000);
    if (parser.isSet(idleTimeout))
        options.idleTimeoutSeconds
            = parseCount(parser.value(idleTimeout), QStringLiteral("--idle-timeout"), 1, 86400);
    if (parser.isSet(requestDeadline))
        options.requestDeadlineSeconds = parseCount(parser.value(requestDeadline),
                                                    QStringLiteral("--request-deadline"), 1, 3600);
    if (parser.isSet(readDeadline))
        options.readDeadlineSeconds
            = parseCount(parser.value(readDeadline), QStringLiteral("--read-deadline"), 1, 86400);
    if (parser.isSet(failureLimit))
        options.failureLimit
            = parseCount(parser.value(failureLimit), QStringLiteral("--failure-limit"), 1, 1000000);
    if (parser.isSet(failureWindow))
        options.failureWindowSeconds
            = parseCount(parser.value(failureWindow), QStringLiteral("--failure-window"), 1, 86400);
    for (const QCommandLineOption *file : {&tlsCert, &tlsKey, &tlsCa, &tlsCrl}) {
        if (parser.isSet(*file) && parser.value(*file).isEmpty())
            refuse(QStringLiteral("--%1 needs a file name").arg(file->names().first()));
    }
    parseTls(parser.value(tlsCert), parser.value(tlsKey), parser.value(tlsCa), parser.value(tlsCrl),
             options);
    if (parser.isSet(cardLogging)) {
        const QString how = parser.value(cardLogging);
        if (how != QLatin1String("masked") && how != QLatin1String("full"))
            refuse(QStringLiteral("--log-card-numbers wants masked or full, got '%1'").arg(how));
        options.logFullCardNumbers = how == QLatin1String("full");
    }
    if (parser.isSet(adminListen))
        parseAddress(parser.value(adminListen), QStringLiteral("--admin-listen"), options.adminHost,
                     options.adminPort);
    if (parser.isSet(metricsListen))
        parseAddress(parser.value(metricsListen), QStringLiteral("--metrics-listen"),
                     options.metricsHost, options.metricsPort);
    // Over TLS an operator is known by a certificate, which only a CA asks for.
    if (options.adminPort >= 0 && options.tls.enabled() && options.tls.ca.isEmpty())
        refuse(QStringLiteral("--admin-listen with --tls-cert needs --tls-ca: operators show"
                              " certificates"));
    return options;
}

void SimOptions::parseTls(const QString &certificate, const QString &key, const QString &ca,
                          const QString &crl, SimOptions &options)
{
    // A key without its certificate, or a CA without TLS, is a mistake to
    // point out, not a reason to serve plain TCP.
    if (certificate.isEmpty() != key.isEmpty())
        refuse(QStringLiteral("--tls-cert and --tls-key go together"));
    if (!ca.isEmpty() && certificate.isEmpty())
        refuse(QStringLiteral("--tls-ca needs --tls-cert and --tls-key"));
    if (!crl.isEmpty() && ca.isEmpty())
        refuse(QStringLiteral("--tls-crl needs --tls-ca"));
    options.tls.certificate = certificate;
    options.tls.key = key;
    options.tls.ca = ca;
    options.tls.crl = crl;
}

void SimOptions::parseAddress(const QString &value, const QString &option, QString &host, int &port)
{
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    host = colon < 0 ? QStringLiteral("127.0.0.1") : value.left(colon);
    // [::1]:PORT for an IPv6 address
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        refuse(QStringLiteral("%1 wants [HOST:]PORT, got '%2'").arg(option, value));
    port = parseCount(value.mid(colon + 1), option + QStringLiteral("'s port"), 0, 65535);
}

void SimOptions::parseListen(const QString &value, SimOptions &options)
{
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        refuse(QStringLiteral("--listen wants HOST:PORT, got '%1'").arg(value));
    const QString portText = value.mid(colon + 1);
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (!ok || port > 65535 || portText.startsWith(QLatin1Char('+')))
        refuse(QStringLiteral("--listen: bad port '%1'").arg(portText));
    QString host = value.left(colon);
    // [::1]:PORT for an IPv6 address
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        refuse(QStringLiteral("--listen wants HOST:PORT, got '%1'").arg(value));
    options.listenHost = host;
    options.listenPort = quint16(port);
}

SimOptions::CardSeed SimOptions::parseCard(const QString &value)
{
    const int equals = value.indexOf(QLatin1Char('='));
    if (equals <= 0)
        refuse(QStringLiteral("--card wants NUMBER=KOPECKS[:INACTIVE], got '%1'").arg(value));

    CardSeed card;
    card.number = value.left(equals);
    if (card.number.size() > maxFieldCharacters)
        refuse(QStringLiteral("--card: the number is longer than %1 characters")
                   .arg(maxFieldCharacters));
    const QString amounts = value.mid(equals + 1);
    const int colon = amounts.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        card.balance = parseKopecks(amounts, value);
    } else {
        card.balance = parseKopecks(amounts.left(colon), value);
        card.balanceInactive = parseKopecks(amounts.mid(colon + 1), value);
    }
    return card;
}

qint64 SimOptions::parseKopecks(const QString &text, const QString &option)
{
    bool ok = false;
    const qint64 kopecks = text.toLongLong(&ok);
    // Digits only: "1e3", "+5" or "12.50" are more likely a mistake than a wish.
    bool digits = !text.isEmpty();
    for (const QChar c : text)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok || !digits || kopecks < 0)
        refuse(QStringLiteral("--card %1: amounts are whole kopecks, 0 or more").arg(option));
    return kopecks;
}

int SimOptions::parseCount(const QString &value, const QString &option, int minimum, int maximum)
{
    bool ok = false;
    const int number = value.toInt(&ok);
    bool digits = !value.isEmpty();
    for (const QChar c : value)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok || !digits || number < minimum || number > maximum)
        refuse(QStringLiteral("%1 wants a whole number from %2 to %3, got '%4'")
                   .arg(option, QString::number(minimum), QString::number(maximum), value));
    return number;
}
