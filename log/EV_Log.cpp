// EV_Log: the database logger, task 45. One step: look up the Safety letter
// of the newest stored row, take a snapshot of the six signal files, store it
// as a new row, send the alert mail on a change from 'r' to 's', and end the
// task on the quit letter. Each database call is one round trip; nothing is
// retried, so a snapshot taken while the server is away is lost and the next
// step carries on (the connection reconnects by itself when the server is
// back).
#include "log/EV_Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ev/EV_Settings.h"
#include "kernel/Panel.h"

void (*EV_LogClock)(int32_t* date, int32_t* time) = myDateTime;

namespace {

// The third column of the table is the Safety letter. The id column (after
// the eight signal columns) breaks the tie between two rows of one second.
const char kNewestRowQuery[] = "select * from s_log order by lg_ymd desc, lg_hms desc, id desc limit 1;";
const int kSafetyColumn = 2;

// Quotes one value for the statement: the library escapes it for the
// connection, so any byte a signal file holds (a quote included) is stored
// as itself. `to` needs room for twice the length plus one.
void escape(MYSQL* connection, char* to, const char* from, unsigned long length) {
    mysql_real_escape_string(connection, to, from, length);
}

// A letter not yet read is zero: it is stored as an empty text rather than a
// NUL byte.
void escapeLetter(MYSQL* connection, char* to, char letter) {
    escape(connection, to, &letter, letter != '\0' ? 1 : 0);
}

}  // namespace

void EV_Log(struct EV_Log* lg) {
    lg->connection = nullptr;
    lg->result = nullptr;

    lg->pSafety = &lg->safety;
    lg->pLimit = lg->limit;
    lg->pCommand = &lg->command;
    lg->pPermitCommand = &lg->permitCommand;
    lg->pPermitTurnOpen = &lg->permitTurnOpen;
    lg->pMotor = &lg->motor;

    EV_File(&lg->safetyFile);
    EV_File(&lg->limitFile);
    EV_File(&lg->commandFile);
    EV_File(&lg->permitCommandFile);
    EV_File(&lg->permitTurnOpenFile);
    EV_File(&lg->motorFile);

    memset(lg->insertQuery, 0, sizeof lg->insertQuery);

    lg->connection = mysql_init(nullptr);
    if (lg->connection == nullptr) {
        printf("mysql_init: out of memory\n");
        fflush(stdout);
        exit(1);
    }
    // A server restart must not end the logging for good: the next query
    // after it reconnects (to the same database).
    const my_bool reconnect = 1;
    mysql_options(lg->connection, MYSQL_OPT_RECONNECT, &reconnect);
    // Signal files may hold any byte (an empty one reads as 0xFF); a
    // single-byte character set stores each of them as it is.
    mysql_options(lg->connection, MYSQL_SET_CHARSET_NAME, "latin1");

    const struct EV_Settings& settings = EV_GetSettings();
    if (mysql_real_connect(lg->connection, settings.dbHost.c_str(), settings.dbUser.c_str(),
                           settings.dbPassword.c_str(), settings.dbName.c_str(),
                           static_cast<unsigned int>(settings.dbPort), nullptr, 0) == nullptr) {
        printf("%s\n", mysql_error(lg->connection));
        fflush(stdout);
        mysql_close(lg->connection);
        lg->connection = nullptr;
        exit(1);
    }
}

void OnLog(struct EV_Log* lg, Thread* task) {
    lg->lastSafety = 0;

    snprintf(lg->selectQuery, sizeof lg->selectQuery, "%s", kNewestRowQuery);
    if (mysql_query(lg->connection, lg->selectQuery) == 0) {
        lg->result = mysql_use_result(lg->connection);
        if (lg->result != nullptr) {
            lg->row = mysql_fetch_row(lg->result);
            if (lg->row != nullptr && lg->row[kSafetyColumn] != nullptr) {
                lg->lastSafety = static_cast<signed char>(lg->row[kSafetyColumn][0]);
            }
            mysql_free_result(lg->result);
            lg->result = nullptr;
            lg->row = nullptr;  // it pointed into the freed result
        }
    }

    EV_LogClock(&lg->ymd, &lg->hms);

    Read(&lg->safetyFile, "Safety.txt", lg->pSafety);
    ReadString(&lg->limitFile, "Limit.txt", lg->pLimit, 9);
    Read(&lg->commandFile, "Command.txt", lg->pCommand);
    Read(&lg->permitCommandFile, "PermitCommand.txt", lg->pPermitCommand);
    Read(&lg->permitTurnOpenFile, "PermitTurnOpen.txt", lg->pPermitTurnOpen);
    Read(&lg->motorFile, "Motor.txt", lg->pMotor);

    char safety[3], command[3], permitCommand[3], permitTurnOpen[3], motor[3];
    char limit[2 * sizeof lg->limit + 1];
    escapeLetter(lg->connection, safety, lg->safety);
    escape(lg->connection, limit, lg->limit, static_cast<unsigned long>(strnlen(lg->limit, sizeof lg->limit)));
    escapeLetter(lg->connection, command, lg->command);
    escapeLetter(lg->connection, permitCommand, lg->permitCommand);
    escapeLetter(lg->connection, permitTurnOpen, lg->permitTurnOpen);
    escapeLetter(lg->connection, motor, lg->motor);
    const int length = snprintf(lg->insertQuery, sizeof lg->insertQuery,
                                "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, "
                                "lg_permitcommand, lg_permitturnopen, lg_motor) "
                                "values (%ld, %ld, '%s', '%s', '%s', '%s', '%s', '%s');",
                                static_cast<long>(lg->ymd), static_cast<long>(lg->hms), safety, limit, command,
                                permitCommand, permitTurnOpen, motor);
    // The longest statement fits with room to spare; a cut one is never sent.
    if (length > 0 && length < static_cast<int>(sizeof lg->insertQuery)) mysql_query(lg->connection, lg->insertQuery);

    if (lg->lastSafety == 'r' && lg->safety == 's') emergency();

    if (lg->command == 'q') delete_(task);
}

void delete_EV_Log(struct EV_Log* lg) {
    if (lg->connection != nullptr) mysql_close(lg->connection);
    lg->connection = nullptr;
}
