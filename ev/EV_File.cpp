#include "ev/EV_File.h"

#include "kernel/Panel.h"

namespace {
const char kNoValue = 'N';
const char kEmptyFileByte = static_cast<char>(0xFF);  // the low byte of EOF
}  // namespace

void EV_File(struct EV_File* slot) { slot->stream = nullptr; }

int Write(struct EV_File* slot, const char* fileName, char letter) {
    slot->stream = fopen(fileName, "w");
    if (slot->stream == nullptr) return 1;
    const bool put = fputc(static_cast<unsigned char>(letter), slot->stream) != EOF;
    const bool closed = fclose(slot->stream) == 0;
    slot->stream = nullptr;
    return put && closed ? 0 : 1;
}

int WriteString(struct EV_File* slot, const char* fileName, const char* text) {
    slot->stream = fopen(fileName, "w");
    if (slot->stream == nullptr) return 1;
    const bool put = fputs(text, slot->stream) != EOF;
    const bool closed = fclose(slot->stream) == 0;
    slot->stream = nullptr;
    return put && closed ? 0 : 1;
}

static bool meansNoValue(char first) { return first == kEmptyFileByte || first == '\n' || first == kNoValue; }

int Read(struct EV_File* slot, const char* fileName, char* letter) {
    slot->stream = fopen(fileName, "r");
    if (slot->stream == nullptr) return 1;
    *letter = static_cast<char>(fgetc(slot->stream));
    fclose(slot->stream);
    slot->stream = nullptr;
    return meansNoValue(*letter) ? 2 : 0;
}

int ReadString(struct EV_File* slot, const char* fileName, char* buffer, int size) {
    slot->stream = fopen(fileName, "r");
    if (slot->stream == nullptr) return 1;
    const bool gotLine = fgets(buffer, size, slot->stream) != nullptr;
    fclose(slot->stream);
    slot->stream = nullptr;
    if (!gotLine) return 2;
    return buffer[0] == '\n' || buffer[0] == kNoValue ? 2 : 0;
}

static int readNamed(struct EV_File* slot, const char* fileName, char* letter) {
    const int result = Read(slot, fileName, letter);
    if (result == 1) PrintF(1, "\nReading Error");
    return result;
}

static int writeNamed(struct EV_File* slot, const char* fileName, char letter) {
    const int result = Write(slot, fileName, letter);
    if (result == 1) PrintF(1, "\nWriting Error");
    return result;
}

int PermitCommand_Read(struct EV_File* slot, char* letter) { return readNamed(slot, "PermitCommand.txt", letter); }
int PermitCommand_Write(struct EV_File* slot, char letter) { return writeNamed(slot, "PermitCommand.txt", letter); }
int Command_Read(struct EV_File* slot, char* letter) { return readNamed(slot, "Command.txt", letter); }
int Command_Write(struct EV_File* slot, char letter) { return writeNamed(slot, "Command.txt", letter); }
int PermitTurnOpen_Read(struct EV_File* slot, char* letter) { return readNamed(slot, "PermitTurnOpen.txt", letter); }
int PermitTurnOpen_Write(struct EV_File* slot, char letter) { return writeNamed(slot, "PermitTurnOpen.txt", letter); }

void Motor_Write(struct EV_File* slot, char letter) { writeNamed(slot, "Motor.txt", letter); }

char Motor_Read(struct EV_File* slot) {
    char letter = '\0';
    return Read(slot, "Motor.txt", &letter) == 0 ? letter : '\0';
}

void Limit_Read(struct EV_File* slot, char* limit) {
    if (ReadString(slot, "Limit.txt", limit, 9) == 1) PrintF(1, "\nReading Error");
}

static bool fileExists(const char* fileName) {
    FILE* file = fopen(fileName, "r");
    if (file == nullptr) return false;
    fclose(file);
    return true;
}

void EV_ReportMissingStartFiles() {
    if (!fileExists("Safety.txt")) {
        fprintf(stderr,
                "\nSafety.txt is missing from the working folder: the elevator will not move.\n"
                "Create it with the single letter r (running normally), no line end.\n");
    }
    if (!fileExists("Limit.txt")) {
        fprintf(stderr,
                "\nLimit.txt is missing from the working folder: the elevator will not move.\n"
                "Create it with the eight sensor letters, for example yynnyynn (basket at the\n"
                "1st floor, door closed), no line end.\n");
    }
}
