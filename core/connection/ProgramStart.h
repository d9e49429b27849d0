// What every process of the system sets before it reads a text or loads a
// driver: a UTF-8 character type (platform/CharacterType.h), so that a
// driver's conversions of text never depend on the caller's locale, and
// the sink of shown lines as the pass of every error record
// (SetErrorTextFilter, platform/ComStatus.h), so that no record a person or
// a remote client reads holds a password.
//
// StartProgram is the first call of every program's main (the servers,
// nvxExecute, the task runner, the demo, the console, the code viewer and
// the test programs' shared main), while the program runs one thread: the
// environment is made to say the same character type, for a window
// toolkit that reads it when it starts and for the programs it starts.
//
// StartInUserProgram is for the libraries that a user's own program links
// (the object model, the engines), whose main is not ours: the entry
// objects of those libraries (the object model's connection, each engine
// object) call it when they are created, before they can load a driver.
// It sets the process's character type only (a UTF-8 one that the program
// set itself stays), on whichever thread of the program creates the first
// such object, for every thread from then on, and leaves the environment
// alone (the README's section on programs of one's own says so); it runs
// once per process, and not at all after StartProgram. Text read from
// PostgreSQL does not depend on it: every PostgreSQL connection tells the
// driver its client encoding (core/connection/ConnectionRules.h).
//
// Neither fails: a process where even C.UTF-8 cannot be set keeps its
// character type.
#pragma once

void StartProgram();
void StartInUserProgram();
