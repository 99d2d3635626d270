/*
 * Creates the daemon's application and returns what its event loop's exec() returns.
 */
#include "kivod/kivodapplication.h"

int main(int argc, char **argv)
{
    KivodApplication app(argc, &argv);
    return app.exec();
}
