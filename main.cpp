// The 4417mtr program: the meter's own start-up and loop, on this PC.
#include "meter/4417MTR.h"

int main(int argc, char* argv[]) { return mtr_main(argc, argv); }
