// EV_Log: the database logger, task 45. One step: look up the Safety letter
// of the newest stored row, take a snapshot of the six signal files, store it
// as a new row, send the alert mail on a change from 'r' to 's', and end the
// task on the quit letter. Each database call is one round trip; nothing is
// retried, so a snapshot taken while the server is away is lost and the next
// step carries on (the connection reconnects by itself when the server is
// back).
//
// A server that stops answering (a stopped process, a network that drops
// every packet) gives no error, only silence: every call has a time limit,
// a step that runs out of it loses its snapshot, and the following steps
// leave the server alone for a while, so that the elevator runs on instead
// of standing still for the limit at every step.
#include "log/EV_Log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ev/EV_Diagnostics.h"
#include "ev/EV_Settings.h"
#include "kernel/Panel.h"

void (*EV_LogClock)(int32_t* date, int32_t* time) = myDateTime;

// A statement of this logger takes about a millisecond on a local server
// and well under a second across a slow network, also while the server
// writes its log to a slow disk; 5 s is thousands of times the normal time.
// 30 s of rest keeps the elevator running more than 85 % of the time while a
// server stays silent, and loses at most 30 s of snapshots once it is back.
struct EV_LogLimits EV_LogTimeLimits = {5, 30};

namespace {

// The newest row is the one stored last (the auto-increment id), not the
// one with the latest local date and time: local time goes back at the end
// of summer time or when the clock is set back, and an older row would then
// look newer. The third column of the table is the Safety letter.
const char kNewestRowQuery[] = "select * from s_log order by id desc limit 1;";
const char kNewestNamedRowQuery[] = "select * from s_log where lg_elevator = '%s' order by id desc limit 1;";
const int kSafetyColumn = 2;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The library gives up exactly at the limit; a call that failed after
// nearly that long failed because the server said nothing.
bool ranOutOfTime(double started) {
    return steadySeconds() - started >= 0.9 * static_cast<double>(EV_LogTimeLimits.databaseSeconds);
}

// "elevator NAME: " before a diagnostics line of a named logger.
std::string who(const struct EV_Log* lg) {
    return lg->elevator[0] == '\0' ? std::string() : std::string("elevator ") + lg->elevator + ": ";
}

void snapshotLost(const struct EV_Log* lg, const std::string& why) {
    EV_Diagnose("%ssnapshot lost (Safety %c, Limit %.8s, Command %c, PermitCommand %c, PermitTurnOpen %c, Motor %c): %s",
                who(lg).c_str(), lg->safety, lg->limit, lg->command, lg->permitCommand, lg->permitTurnOpen, lg->motor,
                why.c_str());
}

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
    // A server that has stopped answering must not hold the elevator: the
    // connection (to the server's greeting), every read and every write.
    const unsigned int limit = EV_LogTimeLimits.databaseSeconds;
    mysql_options(lg->connection, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
    mysql_options(lg->connection, MYSQL_OPT_READ_TIMEOUT, &limit);
    mysql_options(lg->connection, MYSQL_OPT_WRITE_TIMEOUT, &limit);

    const struct EV_Settings& settings = EV_GetSettings();
    snprintf(lg->elevator, sizeof lg->elevator, "%s", settings.elevatorName.c_str());
    lg->restUntil = 0;
    if (mysql_real_connect(lg->connection, settings.dbHost.c_str(), settings.dbUser.c_str(),
                           settings.dbPassword.c_str(), settings.dbName.c_str(),
                           static_cast<unsigned int>(settings.dbPort), nullptr, 0) == nullptr) {
        printf("%s\n", mysql_error(lg->connection));
        fflush(stdout);
        mysql_close(lg->connection);
        lg->connection = nullptr;
        exit(1);
    }
    lg->connectionId = mysql_thread_id(lg->connection);

    // The alarm needs its mail server as the log needs its database: a
    // setting that cannot work is told now, not at the first emergency stop.
    struct in_addr mailServer;
    std::string error;
    if (EV_MailServerAddress(settings, &mailServer, &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        mysql_close(lg->connection);
        lg->connection = nullptr;
        exit(1);
    }
}

void OnLog(struct EV_Log* lg, Thread* task) {
    lg->lastSafety = 0;

    const bool resting = lg->restUntil > steadySeconds();
    bool silent = false;  // the server let a call of this step run out of time
    char elevator[2 * sizeof lg->elevator + 1];
    escape(lg->connection, elevator, lg->elevator, static_cast<unsigned long>(strlen(lg->elevator)));
    if (lg->elevator[0] == '\0') {
        snprintf(lg->selectQuery, sizeof lg->selectQuery, "%s", kNewestRowQuery);
    } else {
        snprintf(lg->selectQuery, sizeof lg->selectQuery, kNewestNamedRowQuery, elevator);
    }
    if (!resting) {
        const double started = steadySeconds();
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
        silent = mysql_errno(lg->connection) != 0 && ranOutOfTime(started);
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
    const bool named = lg->elevator[0] != '\0';
    const int length = snprintf(lg->insertQuery, sizeof lg->insertQuery,
                                "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, "
                                "lg_permitcommand, lg_permitturnopen, lg_motor%s) "
                                "values (%ld, %ld, '%s', '%s', '%s', '%s', '%s', '%s'%s%s%s);",
                                named ? ", lg_elevator" : "", static_cast<long>(lg->ymd), static_cast<long>(lg->hms),
                                safety, limit, command, permitCommand, permitTurnOpen, motor, named ? ", '" : "",
                                named ? elevator : "", named ? "'" : "");
    if (resting) {
        snapshotLost(lg, "the database is left alone for " + std::to_string(EV_LogTimeLimits.restSeconds) +
                             " s after it stopped answering");
    } else if (silent) {
        // The insert would only wait as long again (for a reconnection).
        snapshotLost(lg, "the database did not answer within " + std::to_string(EV_LogTimeLimits.databaseSeconds) +
                             " s; it is left alone for " + std::to_string(EV_LogTimeLimits.restSeconds) + " s");
    } else if (length > 0 && length < static_cast<int>(sizeof lg->insertQuery)) {
        // The longest statement fits with room to spare; a cut one is never
        // sent.
        const double started = steadySeconds();
        if (mysql_query(lg->connection, lg->insertQuery) != 0) {
            silent = ranOutOfTime(started);
            snapshotLost(lg, mysql_error(lg->connection));
        }
    }
    if (silent) lg->restUntil = steadySeconds() + EV_LogTimeLimits.restSeconds;
    if (!resting && mysql_errno(lg->connection) == 0) {
        const unsigned long id = mysql_thread_id(lg->connection);
        if (id != lg->connectionId) EV_Diagnose("%sdatabase connection made again", who(lg).c_str());
        lg->connectionId = id;
    }

    if (lg->lastSafety == 'r' && lg->safety == 's') emergency(lg->elevator);

    if (lg->command == 'q') delete_(task);
}

void delete_EV_Log(struct EV_Log* lg) {
    if (lg->connection != nullptr) mysql_close(lg->connection);
    lg->connection = nullptr;
}
