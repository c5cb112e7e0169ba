#include "LedgerAddress.h"

#include "UsageError.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

const auto form = QStringLiteral("mysql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?socket=PATH]");

[[noreturn]] void refuse(const QString &reason)
{
    throw UsageError(reason.toStdString());
}

} // namespace

LedgerAddress LedgerAddress::parse(const QString &text)
{
    LedgerAddress address;
    const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch match = scheme.match(text);
    if (!match.hasMatch()) {
        address.path = text;
        return address;
    }
    if (match.captured(1) != QLatin1String("mysql"))
        refuse(QStringLiteral("--db wants a file or %1").arg(form));

    const QUrl url(text, QUrl::StrictMode);
    // The address as written, less the password, for the refusals below.
    const QString shown = url.isValid() ? url.toDisplayString(QUrl::RemovePassword) : QString();
    const QString database = url.path().mid(1);
    if (!url.isValid() || url.userName().isEmpty() || url.host().isEmpty()
        || !url.path().startsWith(QLatin1Char('/')) || database.isEmpty()
        || database.contains(QLatin1Char('/')) || url.hasFragment())
        refuse(QStringLiteral("--db: '%1' is not %2").arg(shown, form));

    address.kind = Kind::MariaDb;
    address.user = url.userName(QUrl::FullyDecoded);
    address.password = url.password(QUrl::FullyDecoded);
    address.host = url.host();
    address.port = url.port(3306);
    address.database = database;
    const QUrlQuery query(url);
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        if (item.first != QLatin1String("socket") || item.second.isEmpty())
            refuse(QStringLiteral("--db: '%1' is not %2").arg(shown, form));
        address.socket = item.second;
    }
    return address;
}

QString LedgerAddress::describe() const
{
    if (kind == Kind::SQLite)
        return path;
    QString text = QStringLiteral("mysql://%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
    if (!socket.isEmpty())
        text += QStringLiteral("?socket=") + socket;
    return text;
}
