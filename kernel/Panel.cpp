/*
 * Passes screen and keyboard work on to the Port functions and formats the local time as numbers.
 * Two optional observers hang on it as file-wide pointers: the watch hears of texts and taken
 * keys, the hidden sink receives the texts of channel 1.
 */
#include "kernel/Panel.h"

#include <cstdio>
#include <ctime>

#include "kernel/port/Port.h"

void Clear() { Port_ClearScreen(); }

static bool channelIsShown(int channel) { return channel == 0 || channel == 2 || channel == 3; }

static void (*hiddenSink)(const char* text) = nullptr;

void PrintF_SetHiddenSink(void (*sink)(const char* text)) { hiddenSink = sink; }

static const PanelWatch* watch = nullptr;

void Panel_SetWatch(const PanelWatch* newWatch) { watch = newWatch; }

void PrintF(int channel, const char* text) {
    // The watch comes before the channel test, so it also hears texts that are not shown.
    if (watch != nullptr && watch->printed != nullptr) watch->printed(channel, text);
    if (channel == 1 && hiddenSink != nullptr) hiddenSink(text);
    if (!channelIsShown(channel)) return;
    // Printed through "%s", so a percent sign in the text stays plain text.
    printf("%s", text);
    fflush(stdout);
}

int kbhit() { return Port_KeyWaiting(); }

int ReadKey() {
    const int key = Port_ReadKey();
    if (watch != nullptr && watch->keyTaken != nullptr) watch->keyTaken(key);
    return key;
}

int TakeKeys(char* keys, int most) {
    // A `most` of zero or less takes nothing and leaves the keyboard alone.
    const int taken = most > 0 ? Port_TakeKeys(keys, most) : 0;
    if (watch != nullptr && watch->keyTaken != nullptr) {
        // The cast keeps bytes above 127 from reaching the watch as negative numbers where char is
        // signed.
        for (int i = 0; i < taken; ++i) watch->keyTaken(static_cast<unsigned char>(keys[i]));
    }
    return taken;
}

void KeepEveryKey(bool on) { Port_KeepEveryKey(on); }

char GetChar(char fallback) {
    if (kbhit()) return static_cast<char>(ReadKey());
    return fallback;
}

void myDateTime(int32_t* date, int32_t* time) { myDateTimeAt(std::time(nullptr), date, time); }

void myDateTimeAt(time_t moment, int32_t* date, int32_t* time) {
    // Each step shifts by two decimal digits: 09:07:02 becomes 9, then 907, then 90702.
    const struct tm* local = std::localtime(&moment);
    *date = ((local->tm_year + 1900) * 100 + (local->tm_mon + 1)) * 100 + local->tm_mday;
    *time = (local->tm_hour * 100 + local->tm_min) * 100 + local->tm_sec;
}

static void printTwoDigits(int value) {
    if (value > 9) {
        printf("%d", value);
    } else {
        printf("0%d", value);
    }
}

void PrintCurrentTime() { PrintTimeAt(std::time(nullptr)); }

void PrintTimeAt(time_t moment) {
    const struct tm* local = std::localtime(&moment);
    printf("%d", local->tm_year + 1900);
    printTwoDigits(local->tm_mon + 1);
    printTwoDigits(local->tm_mday);
    printf(" ");
    printTwoDigits(local->tm_hour);
    printTwoDigits(local->tm_min);
    printTwoDigits(local->tm_sec);
    // No newline follows, so without the flush the text could stay in the buffer.
    fflush(stdout);
}
