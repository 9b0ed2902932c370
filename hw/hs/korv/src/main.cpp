#include "korv_agent.h"

int main(int argc, char** argv) { return korv_main(argc, argv); }
