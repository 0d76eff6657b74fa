/*
 * Defines registerWorkspaceRoutes, which takes the app and registers nothing on it.
 */
#include "routes.h"

void registerWorkspaceRoutes(App&) {}
