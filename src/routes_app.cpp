/*
 * Defines the application route group, which registers nothing on the server.
 */
#include "routes.h"

void registerAppRoutes(App&) {}
