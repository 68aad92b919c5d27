#include "app/app_main.hpp"

int main(int argc, char** argv) { return kestan::app::app_main(argc, argv); }
