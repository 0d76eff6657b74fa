// Route registration, one function per group of routes. Each is defined in
// the routes source of its subsystem and called once by start-up.
#pragma once

struct App;

void registerAppRoutes(App& app);        // routes_app.cpp: settings, state, open, shutdown, ...
void registerWorkspaceRoutes(App& app);  // routes_workspace.cpp: roots, tree, file read/write/...
void registerSearchRoutes(App& app);     // routes_search.cpp: text search, replace, import, duplicate
void registerIndexRoutes(App& app);      // routes_index.cpp: reindex, file-name search
