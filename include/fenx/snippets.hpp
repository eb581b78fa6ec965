// The nginx health-check snippets of the edges, shared by edge management and the
// health-check batch (which may not import each other); src/core/snippets.cpp builds them.
//
// Per edge address, "upstream-<address>.conf" declares the block "edge_<address with _>"
// with the edge's health-check server; per edge name, "<name>.conf" proxies
// "/edge/<name>/" to that block's "/varko/doctor".
#pragma once

#include "fenx/files.hpp"
#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::snippets {

constexpr const char* kUpstreamDir = "/etc/nginx/doctor-upstreams";
constexpr const char* kLocationDir = "/etc/nginx/doctor-locations";
constexpr int kHealthPort = 1701;

/// The seconds each nginx command may take, as the module attribute NGINX_TIMEOUT: a hung
/// nginx must not hold the edge operation (and every change waiting behind it) for good.
constexpr int kNginxTimeout = 30;

/// How the two managers differ: edge management logs every snippet it writes or removes,
/// makes each write durable with its directory and reloads nginx after each change; the
/// batch logs only the location it wrote, and syncs the directories and reloads once, at
/// its end (sync_directories).
struct Manner {
    bool log_upstream_written;
    bool log_removals;
    bool reload_after_change;
    DirectorySync sync;
};

constexpr Manner kPerEdge{true, true, true, DirectorySync::kEach};
constexpr Manner kBatch{false, false, false, DirectorySync::kDeferred};

/// Builds the snippet manager class `class_name` on module `m` (never instantiated): the
/// directories, the port and the stream logger `logger_name` as class attributes, then
/// sanitize_ip and the class operations reload_nginx, add_edge and remove_edge; and the
/// module's NGINX_TIMEOUT, which reload_nginx reads. Every
/// directory, the port, the logger, sanitize_ip and reload_nginx are read through the class
/// the operation was called on.
py::object build_manager(py::module_ m, const char* class_name, const char* logger_name, Module home,
                         Manner manner);

/// Makes the snippets written without their directory sync durable: one sync of each
/// snippet directory that is there (a batch without a plain name made none).
void sync_directories(const Module& home, py::handle cls);

}  // namespace fenx::snippets
