// EV_Mail: the alert mail (Linux build), a fixed, minimal SMTP dialogue
// (HELO, MAIL FROM, RCPT TO, DATA, body, QUIT) with the mail server of the
// settings, every command and every reply shown on the console.
//
// A cooperative task must never wait, so the dialogue is a small machine on
// a non-blocking socket that its caller advances run by run: each call does
// what the socket allows now and returns. emergency() runs the same machine
// to its end for a caller that may wait.
#ifndef LOG_EV_MAIL_H
#define LOG_EV_MAIL_H

#include <netinet/in.h>

#include <string>

struct EV_Settings;

struct EV_MailDialogue;  // opaque

// Begins the alert mail for the elevator name given ("" none): clears the
// screen, opens the socket, prints the family line, looks the server up and
// starts a non-blocking connect. Never waits (the address lookup of a name
// that is an IP address or in /etc/hosts does not). Ends the program with
// status 1 when the socket cannot be opened or the server is not set, cannot
// be found or refuses at once.
struct EV_MailDialogue* EV_MailBegin(const char* elevatorName);

// Does what is ready now (a zero-timeout poll on the socket), never waits.
// true while the dialogue goes on; false once it has ended (the record is
// freed then). Running out of a time limit (EV_MailTimeLimits, measured on
// the steady clock across calls) ends the program with status 1.
bool EV_MailContinue(struct EV_MailDialogue* mail);

// What the dialogue waits for now: the socket, the poll events, and the
// steady-clock moment (seconds, the clock of EV_LogSteadySeconds) at which
// its time limit runs out; for a caller that may wait.
void EV_MailWaiting(const struct EV_MailDialogue* mail, int* socket, short* events, double* deadline);

// Ends a dialogue under way at once (the program is ending): closes the
// socket, frees the record.
void EV_MailAbandon(struct EV_MailDialogue* mail);

// Sends the alert mail with EV_Mail.txt as its body, to the mail server and
// port of the settings, waiting until the dialogue has ended. Ends the
// program with status 1 when the server cannot be found or reached, or
// stops answering (see EV_MailTimeLimits). With an elevator name the subject
// names the elevator (and so does the short text sent when EV_Mail.txt
// cannot be used).
void emergency();                          // the name of the settings
void emergency(const char* elevatorName);  // the name given ("" none)

// The mail server's address from the settings: 0, or 1 with the message
// that names the setting (not set, or not found).
int EV_MailServerAddress(const struct EV_Settings& settings, struct in_addr* address, std::string* error);

// Time limits of the mail, in seconds: connecting, every reply (from the
// end of its command to the end of its last line) and every command's send.
// Tests shorten them.
struct EV_MailLimits {
    int connectSeconds;
    int replySeconds;
    int sendSeconds;
};
extern struct EV_MailLimits EV_MailTimeLimits;

#endif
