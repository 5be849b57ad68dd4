/*
 * Hands control to zurid::agent::Main; when that returns, the exit status is 0.
 */
#include "agent/startup.h"

int main() { zurid::agent::Main(); }
