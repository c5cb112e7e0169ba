#ifndef LEDGERADDRESS_H
#define LEDGERADDRESS_H

#include <QString>

/*!
    Where the ledger lives, as given to --db: a SQLite file (the default), or a
    MariaDB database written
    mysql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?socket=PATH].
    parse() throws UsageError for an address it cannot use.
*/
class LedgerAddress
{
public:
    enum class Kind { SQLite, MariaDb };

    static LedgerAddress parse(const QString &text);

    // For log lines and error texts: never shows the password.
    QString describe() const;

    Kind kind = Kind::SQLite;
    // SQLite
    QString path;
    // MariaDB
    QString user;
    QString password;
    QString host;
    int port = 3306;
    QString database;
    QString socket;
};

#endif // LEDGERADDRESS_H
