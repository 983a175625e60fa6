// SPDX-License-Identifier: GPL-3.0-or-later
// Tavrelo: turns a sequence of pictures into one animated GIF.
#include "app/application.h"

int main(int argc, char** argv) { return tavrelo::RunTavrelo(argc, argv); }
