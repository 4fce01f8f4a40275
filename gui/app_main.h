#pragma once
// The program's entry: environment, logging, application, database bootstrap, main window.
int app_main(int argc, char** argv);
