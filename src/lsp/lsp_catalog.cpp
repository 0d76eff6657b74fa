// The language-server catalogue and the search for an installed candidate.
#include "lsp.h"

#include "proc.h"
#include "util.h"

#include <cstdlib>
#include <unistd.h>

namespace kslsp {

namespace {

// Builds the fixed table of servers in one pass. Each entry gives an id, a display name, the
// language ids it serves, the commands to try with their arguments in order of preference, an
// install hint (empty for some), and a homepage. An entry with no candidates, such as the
// "powershell" one, can never be resolved.
std::vector<ServerSpec> buildCatalogue() {
    using C = Candidate;
    // Candidate order matters, because resolve takes the first command that is found. In an entry
    // with three candidates, the later ones are tried only when the earlier ones are missing.
    return {
        {"clangd", "clangd", {"c", "cpp", "objective-c"},
         {C{"clangd", {"--background-index", "--header-insertion=never"}}},
         "sudo apt install clangd  (or dnf install clang-tools-extra, pacman -S clang)", "https://clangd.llvm.org/"},
        {"pyright", "Pyright", {"python"},
         {C{"pyright-langserver", {"--stdio"}}, C{"basedpyright-langserver", {"--stdio"}}, C{"pylsp", {}}},
         "npm install -g pyright", "https://github.com/microsoft/pyright"},
        {"rust-analyzer", "rust-analyzer", {"rust"}, {C{"rust-analyzer", {}}}, "rustup component add rust-analyzer",
         "https://rust-analyzer.github.io/"},
        {"gopls", "gopls", {"go"}, {C{"gopls", {}}}, "go install golang.org/x/tools/gopls@latest",
         "https://pkg.go.dev/golang.org/x/tools/gopls"},
        {"lua", "Lua Language Server", {"lua"}, {C{"lua-language-server", {}}},
         "pacman -S lua-language-server  (or from https://github.com/LuaLS/lua-language-server)",
         "https://luals.github.io/"},
        {"csharp", "C# (csharp-ls)", {"csharp"}, {C{"csharp-ls", {}}, C{"OmniSharp", {"-lsp"}}},
         "dotnet tool install --global csharp-ls", "https://github.com/razzmatazz/csharp-language-server"},
        {"java", "Eclipse JDT (jdtls)", {"java"}, {C{"jdtls", {}}},
         "pacman -S jdtls  (or from https://download.eclipse.org/jdtls/snapshots/)",
         "https://github.com/eclipse-jdtls/eclipse.jdt.ls"},
        {"php", "Intelephense", {"php"}, {C{"intelephense", {"--stdio"}}}, "npm install -g intelephense",
         "https://intelephense.com/"},
        {"ruby", "Ruby LSP", {"ruby"}, {C{"ruby-lsp", {}}, C{"solargraph", {"stdio"}}}, "gem install ruby-lsp",
         "https://shopify.github.io/ruby-lsp/"},
        {"kotlin", "Kotlin Language Server", {"kotlin"}, {C{"kotlin-language-server", {}}}, "",
         "https://github.com/fwcd/kotlin-language-server"},
        {"swift", "SourceKit-LSP", {"swift"}, {C{"sourcekit-lsp", {}}}, "",
         "https://github.com/swiftlang/sourcekit-lsp"},
        {"dart", "Dart", {"dart"}, {C{"dart", {"language-server", "--protocol=lsp"}}}, "",
         "https://github.com/dart-lang/sdk/tree/main/pkg/analysis_server"},
        {"zig", "ZLS", {"zig"}, {C{"zls", {}}}, "pacman -S zls  (or from https://github.com/zigtools/zls)",
         "https://github.com/zigtools/zls"},
        {"yaml", "YAML Language Server", {"yaml"}, {C{"yaml-language-server", {"--stdio"}}},
         "npm install -g yaml-language-server", "https://github.com/redhat-developer/yaml-language-server"},
        {"bash", "Bash Language Server", {"shell"}, {C{"bash-language-server", {"start"}}},
         "npm install -g bash-language-server", "https://github.com/bash-lsp/bash-language-server"},
        {"powershell", "PowerShell Editor Services", {"powershell"}, {}, "",
         "https://github.com/PowerShell/PowerShellEditorServices"},
        {"haskell", "Haskell Language Server", {"haskell"}, {C{"haskell-language-server-wrapper", {"--lsp"}}},
         "ghcup install hls", "https://github.com/haskell/haskell-language-server"},
        {"ocaml", "OCaml LSP", {"ocaml"}, {C{"ocamllsp", {}}}, "opam install ocaml-lsp-server",
         "https://github.com/ocaml/ocaml-lsp"},
        {"elixir", "ElixirLS", {"elixir"}, {C{"elixir-ls", {}}, C{"language_server", {}}}, "",
         "https://github.com/elixir-lsp/elixir-ls"},
        {"scala", "Metals", {"scala"}, {C{"metals", {}}}, "cs install metals", "https://scalameta.org/metals/"},
        {"terraform", "Terraform LS", {"hcl"}, {C{"terraform-ls", {"serve"}}},
         "from https://releases.hashicorp.com/terraform-ls/", "https://github.com/hashicorp/terraform-ls"},
        {"docker", "Dockerfile Language Server", {"dockerfile"}, {C{"docker-langserver", {"--stdio"}}},
         "npm install -g dockerfile-language-server-nodejs",
         "https://github.com/rcjsuen/dockerfile-language-server-nodejs"},
        {"sql", "sqls", {"sql", "mysql", "pgsql"}, {C{"sqls", {}}}, "go install github.com/sqls-server/sqls@latest",
         "https://github.com/sqls-server/sqls"},
        {"markdown", "Marksman", {"markdown"}, {C{"marksman", {"server"}}},
         "snap install marksman  (or from https://github.com/artempyanykh/marksman)",
         "https://github.com/artempyanykh/marksman"},
        {"r", "R languageserver", {"r"}, {C{"R", {"--slave", "-e", "languageserver::run()"}}},
         "R -e \"install.packages('languageserver')\"", "https://github.com/REditorSupport/languageserver"},
        {"julia", "Julia LanguageServer", {"julia"},
         {C{"julia", {"--startup-file=no", "-e", "using LanguageServer; runserver()"}}}, "",
         "https://github.com/julia-vscode/LanguageServer.jl"},
        {"graphql", "GraphQL LSP", {"graphql"}, {C{"graphql-lsp", {"server", "-m", "stream"}}},
         "npm install -g graphql-language-service-cli",
         "https://github.com/graphql/graphiql/tree/main/packages/graphql-language-service-cli"},
        {"solidity", "Solidity", {"sol"}, {C{"nomicfoundation-solidity-language-server", {"--stdio"}}},
         "npm install -g @nomicfoundation/solidity-language-server",
         "https://github.com/NomicFoundation/hardhat-vscode/tree/main/server"},
    };
}

// Install folders tried after PATH. The home-relative ones are skipped when
// HOME is unset or empty: falling back to a shared folder such as /tmp would
// run whatever another user placed there.
std::vector<std::string> extraFolders() {
    // Each suffix begins with '/', so a home of "/home/u" turns "/.local/bin" into
    // "/home/u/.local/bin".
    static const char* const kHomeRelative[] = {
        "/.local/bin",        "/go/bin",           "/.cargo/bin",  "/.dotnet/tools",
        "/.npm-global/bin",   "/.local/share/pnpm", "/.ghcup/bin", "/.local/share/coursier/bin",
    };
    // These absolute folders are added on every call, whether HOME is set or not.
    static const char* const kSystem[] = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/snap/bin"};
    // The order of this list sets the priority: home-relative folders come before the system ones,
    // so a copy under HOME is chosen over one in /usr/local/bin.
    std::vector<std::string> out;
    // HOME is read on every call, so a changed environment takes effect on the next resolve.
    const std::string home = ksutil::homeDir();
    if (!home.empty()) {
        for (const char* rel : kHomeRelative) out.push_back(home + rel);
    }
    for (const char* dir : kSystem) out.push_back(dir);
    return out;
}

// Returns the full path of an executable named command, or "" when none is found. PATH is asked
// first, and the extra folders are tried only when that gives "".
std::string findCandidate(const std::string& command, const std::vector<std::string>& folders) {
    std::string path = ksutil::findOnPath(command);
    if (!path.empty()) return path;
    // Folders are tried in list order and the first hit ends the search.
    for (const std::string& dir : folders) {
        std::string candidate = dir + "/" + command;
        // access with X_OK only asks whether the file may be executed; the file is not run or
        // opened here.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // An empty string is the only way this function reports "not found", and resolve relies on
    // that.
    return std::string();
}

}  // namespace

// Gives every caller the same catalogue, built the first time it is needed.
const std::vector<ServerSpec>& knownServers() {
    // A function-local static is initialised exactly once, even when threads race. It lives until
    // the program exits, so the references and pointers handed out by findServer stay valid.
    static const std::vector<ServerSpec> catalogue = buildCatalogue();
    return catalogue;
}

// Searches the catalogue in order and returns the first entry whose id equals the argument, or
// nullptr when none does. The catalogue has no empty id, so an empty argument gives nullptr.
const ServerSpec* findServer(const std::string& id) {
    for (const ServerSpec& spec : knownServers()) {
        if (spec.id == id) return &spec;
    }
    return nullptr;
}

// Finds the first installed candidate of spec and builds a shell command line for it. On success
// it fills both outputs and returns true. On failure it returns false and leaves both outputs as
// they were.
bool resolve(const ServerSpec& spec, std::string& commandLine, std::string& programPath) {
    // The folder list is built once here and shared by every candidate, not rebuilt inside
    // findCandidate.
    const std::vector<std::string> folders = extraFolders();
    for (const Candidate& candidate : spec.candidates) {
        std::string path = findCandidate(candidate.command, folders);
        // A missing command is skipped, so the next candidate gets its turn.
        if (path.empty()) continue;
        // The path and every argument are quoted one by one, so a space in an install folder does
        // not split the command.
        std::string line = ksproc::quote(path);
        // For example, a found path "/usr/bin/x" with the argument "--stdio" gives the path
        // quoted, then a space, then the quoted "--stdio".
        for (const std::string& arg : candidate.args) line += " " + ksproc::quote(arg);
        // The outputs are written only after the whole line is built, so a partial line never
        // reaches the caller.
        commandLine = line;
        programPath = path;
        return true;
    }
    // False is returned when no candidate is installed, and also for a spec with an empty
    // candidate list.
    return false;
}

}  // namespace kslsp
