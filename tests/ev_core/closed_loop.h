// The controller in a closed loop without the keyboard: a test operator that
// posts commands the way the operator-input task does, the controller of
// task 42, and the test plant, run in the kernel's pass order (input, then
// controller, then the plant when due) on a kernel clock the loop sets.
#ifndef TESTS_EV_CORE_CLOSED_LOOP_H
#define TESTS_EV_CORE_CLOSED_LOOP_H

#include <string>
#include <vector>

#include "kernel/Timer.h"

namespace evcore {

struct MotorWrite {
    long tick;
    char letter;
    char by;                 // 'c' the controller, 'o' the operator (stop and resume letters)
    std::string limit;       // the sensor letters of Limit.txt when it was written
    int doorRecordClosed;    // what the controller's Door record said about the door
    bool afterInterruption;  // an 'r' or 's' key had come while a motion letter was out
};

struct KeyPress {
    long tick;
    char key;
};

class ClosedLoop {
  public:
    // A tick of 1/8 s keeps every clock reading exact, so a time-out of ten
    // seconds falls on a known tick; the plant steps every 2 s.
    static constexpr double kTickSeconds = 0.125;
    static constexpr int kTicksPerPlantStep = 16;

    // Writes Limit.txt and Safety.txt and creates task 42, whose initialiser
    // writes the controller's starting values.
    ClosedLoop(const std::string& limit, char safety);
    ~ClosedLoop();
    ClosedLoop(const ClosedLoop&) = delete;
    ClosedLoop& operator=(const ClosedLoop&) = delete;

    // One period: the operator's run (with `key` pressed, 0 for none), the
    // controller's run, and every 16th period the plant's step.
    void Tick(char key = 0);
    // Ticks on up to `lastTick`, pressing each key in its tick (in order).
    void Play(const std::vector<KeyPress>& keys, long lastTick);

    long tick() const { return tick_; }
    const std::string& limit() const { return limit_; }
    const std::vector<MotorWrite>& motorWrites() const { return writes_; }
    // The letters the controller wrote to Motor.txt, in order.
    std::string ControllerLetters() const;
    // True once an 'r' or 's' key came while Motor.txt held a motion letter.
    bool movementInterrupted() const { return interrupted_; }

  private:
    void Operate(char pressed);
    void OperatorMotor(char letter);

    Thread* task_;
    long tick_ = 0;
    std::string limit_;
    std::vector<MotorWrite> writes_;
    bool interrupted_ = false;
};

// The hoist letters of Motor.txt: any of them moves the basket.
bool IsHoistLetter(char letter);

}  // namespace evcore

#endif
