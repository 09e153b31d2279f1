// EV_Log: task 45 (Linux build). Every 2000 ms it stores a snapshot of the
// six signal files, stamped with the local date and time, as one row of the
// table s_log; when the newest stored Safety letter was 'r' and the one read
// now is 's' (an emergency stop during normal running) it sends the alert
// mail. The database calls and the mail dialogue run inside the step and
// hold up every other task while they run.
#ifndef LOG_EV_LOG_H
#define LOG_EV_LOG_H

#include <mysql.h>

#include <cstdint>

#include "ev/EV_File.h"
#include "kernel/Timer.h"

struct EV_Log {
    MYSQL* connection;
    MYSQL_RES* result;
    MYSQL_ROW row;
    char selectQuery[255];
    char insertQuery[255];
    int32_t ymd;
    int32_t hms;
    char safety;
    int lastSafety;
    char limit[9];
    char command;
    char permitCommand;
    char permitTurnOpen;
    char motor;
    char* pSafety;
    char* pLimit;
    char* pCommand;
    char* pPermitCommand;
    char* pPermitTurnOpen;
    char* pMotor;
    struct EV_File safetyFile;
    struct EV_File limitFile;
    struct EV_File commandFile;
    struct EV_File permitCommandFile;
    struct EV_File permitTurnOpenFile;
    struct EV_File motorFile;
};

void EV_Log(struct EV_Log* lg);
void OnLog(struct EV_Log* lg, Thread* task);
void delete_EV_Log(struct EV_Log* lg);

// Sends the alert mail (the SMTP dialogue) with EV_Mail.txt as its body, to
// the mail server and port of the settings. Ends the program with status 1
// when the server cannot be found or reached.
void emergency();

// The clock that stamps each snapshot (and the fallback mail body): date as
// YYYYMMDD, time as HHMMSS. myDateTime unless a test puts in a fixed one.
extern void (*EV_LogClock)(int32_t* date, int32_t* time);

#endif
