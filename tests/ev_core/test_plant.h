// A test plant: the motion rules of the simulated elevator, applied to the
// eight sensor letters of Limit.txt between controller runs. It stands in
// for the plant simulator task so that the drives and the controller can be
// run through whole journeys without the keyboard or the console drawing.
#ifndef TESTS_EV_CORE_TEST_PLANT_H
#define TESTS_EV_CORE_TEST_PLANT_H

#include <string>

namespace evcore {

// The motion rule of one motor letter on eight sensor letters: at most one
// position changes. Letters outside the motor alphabet change nothing.
std::string Move(std::string limit, char motor);

// One plant step on the files: reads Motor.txt, Limit.txt and Safety.txt;
// while Safety.txt holds 's' the plant is frozen and Command.txt is forced
// to 'N'; otherwise the motor letter moves the plant and Limit.txt is
// rewritten. Returns the sensor letters after the step.
std::string PlantStep();

}  // namespace evcore

#endif
