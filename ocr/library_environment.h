// The caller's environment kept away from the linked libraries (see library_environment.cpp): their variables
// are removed from the process's environment before any library starts, in every program that links this unit.
#pragma once

namespace ocr {

// Sets oneDNN's messages, kernel dumps and profiling off and its floating-point mode to strict, through its own
// interface; called at the start of main, before the first primitive.
void library_messages_off();

}  // namespace ocr
