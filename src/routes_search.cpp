/*
 * Defines registerSearchRoutes, which takes the app and registers nothing on it.
 */
#include "routes.h"

void registerSearchRoutes(App&) {}
