// EV_Controller: task 42. It carries out the command letter that the
// operator-input task leaves in Command.txt, one drive step per run: close
// the door, drive the basket, open the door at the target; then it ends the
// command ('N' to Command.txt, 'c' to PermitCommand.txt, "Hello EV") and,
// after the door has stood open for ten seconds, starts closing it by itself.
#ifndef EV_EV_CONTROLLER_H
#define EV_EV_CONTROLLER_H

#include "ev/EV_File.h"
#include "ev/EV_OpenClose.h"
#include "ev/EV_Time.h"
#include "ev/EV_UpDown.h"
#include "kernel/Timer.h"

// Each p* field is a companion pointer: it points at the field of the same
// name in this record (pLimit at limit's first letter), set when the record
// is made ready; the steps read and write that field through it.
struct EV_Controller {
    struct Position position;
    struct Position* pPosition;
    struct UpMotor upMotor;
    struct DownMotor downMotor;
    struct WaitPositionChangeLog waitPosition;
    struct Door door;
    struct Door* pDoor;
    struct OpenMotor openMotor;
    struct CloseMotor closeMotor;
    struct WaitDoorChangeLog waitDoor;
    struct EV_Time timer;       // the door-open stopwatch and its permit
    char safety;
    char* pSafety;
    char limit[9];
    char* pLimit;
    char command;
    char* pCommand;
    char permitCommand;
    char* pPermitCommand;
    char permitTurnOpen;
    char* pPermitTurnOpen;
    struct EV_File safetyFile;
    struct EV_File limitFile;
    struct EV_File commandFile;
    struct EV_File permitCommandFile;
    struct EV_File permitTurnOpenFile;
    struct EV_File motorFile;
    // 1 while the controller closes a door that the plant moved under a
    // letter no command watched, for the command under way (see
    // EV_Controller.cpp); such a call is not held back at the other floor.
    int doorInterlock;
};

void EV_Controller(struct EV_Controller* cntrl, Thread* task);
// One run; on 'q' it writes the stop letter and deletes `task`.
void OnController(struct EV_Controller* cntrl, Thread* task);

#endif
