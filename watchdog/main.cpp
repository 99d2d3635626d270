/*
 * Entry point: builds the watchdog application and returns its exec result.
 */
#include "watchdog/kivowatchdog.h"

int main(int argc, char **argv)
{
    KivoWatchdog watchdog(argc, &argv);
    return watchdog.exec();
}
