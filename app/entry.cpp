/*
 * Hands control to RunProgram, whose result becomes the exit status.
 */
#include "app/main.h"

int main() { return RunProgram(); }
