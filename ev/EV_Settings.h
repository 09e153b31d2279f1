// EV_Settings: the program's settings, read once at start from the file
// `elevator.conf` in the working folder (one `key = value` a line, `#` starts
// a comment line). A missing file means every default.
//
// Keys: db_host, db_port, db_user, db_password, db_name (the logger's
// database); mail_server, mail_port, mail_helo, mail_from, mail_to (the alert
// mail); pulse_trace (a file to record the pulse output's lines in, as a
// Value Change Dump; empty: no recording).
#ifndef EV_EV_SETTINGS_H
#define EV_EV_SETTINGS_H

#include <string>

struct EV_Settings {
    std::string dbHost = "127.0.0.1";
    int dbPort = 3306;
    std::string dbUser = "pi";
    std::string dbPassword;
    std::string dbName = "ev001";
    std::string mailServer;
    int mailPort = 25;
    std::string mailHelo;   // empty: the default derived from the user name
    std::string mailFrom;
    std::string mailTo;
    std::string pulseTrace; // empty: the pulse output records nothing
};

// The settings in force (defaults until EV_LoadSettings has run).
const struct EV_Settings& EV_GetSettings();

// Reads `elevator.conf` from the working folder. 0 on success (a missing file
// included); 1 after a message on standard error that names the file and the
// line at fault.
int EV_LoadSettings();

// The same from a given file into a given record, for tests; the message, if
// any, goes into `error`. A file that cannot be opened because it does not
// exist gives the defaults; one that exists but cannot be read is an error.
// A file that holds a non-empty db_password is refused (on POSIX systems)
// unless only its owner can read and write it, as ssh does with a key.
int EV_ParseSettingsFile(const char* path, struct EV_Settings* settings, std::string* error);

// Replaces the settings in force, for tests that need a given mail or
// database peer without a settings file.
void EV_SetSettings(const struct EV_Settings& settings);

// The mail names with their defaults filled in: HELO name and sender "pi",
// the recipient "pi@" followed by the mail server.
std::string EV_MailHeloName(const struct EV_Settings& settings);
std::string EV_MailSender(const struct EV_Settings& settings);
std::string EV_MailRecipient(const struct EV_Settings& settings);

#endif
