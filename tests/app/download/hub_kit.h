// A model hub for download tests: a loopback server holding three small model files, and a
// catalogue of its own that lists them.
#pragma once

#include "core/models.h"
#include "support/loopback_server.h"

#include <map>
#include <string>

namespace orvel::test {

class Hub {
public:
    explicit Hub(LoopbackServer::Scheme scheme = LoopbackServer::Scheme::http) : server(scheme) {
        catalogue.hub = server.url();
        catalogue.diariser = add("diar.gguf", random_bytes(300'000, 1));
        catalogue.multi = add("multi.gguf", random_bytes(700'000, 2));
        catalogue.v4 = add("v4.gguf", random_bytes(500'000, 3));
    }

    // Where the server keeps a record's file.
    std::string path_of(const ModelFile & file) const {
        return "/tessaro/" + file.repository + "/resolve/" + file.revision + "/" + file.name;
    }
    std::string content(const ModelFile & file) const { return contents.at(file.name); }

    LoopbackServer server;
    Catalogue catalogue;

private:
    ModelFile add(const std::string & name, std::string bytes) {
        ModelFile file{name, "repo-" + name, std::string(40, 'a'), "", bytes.size()};
        server.put(path_of(file), bytes);
        file.digest = sha256sum(server.root() / path_of(file).substr(1));
        contents[name] = std::move(bytes);
        return file;
    }
    std::map<std::string, std::string> contents;
};

}  // namespace orvel::test
