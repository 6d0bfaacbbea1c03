/*
 * Puts a relay process in front of a fake server and tells when it is ready for use. start_relay
 * settles the port and the log, then the starter for the relay's kind spawns it and waits for a
 * ready text in that log. The fake server must be listening already, since its port goes into the
 * command line. connect_client relies on the server's count of accepted connections, and a failure
 * in any of these steps ends the tool through fail.
 */
#include "load_relays.h"

#include <cstdio>

#include "support/child_process.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

void start_lumet(relay* r, const std::string& program) {
    // The built-in tables, the ones the fake server uses.
    r->proc = spawn({program, "-s", "127.0.0.2:" + std::to_string(r->server->port), "-b",
                     "127.0.0.1:" + std::to_string(r->port)},
                    {"LUMET_SUBKEYS="}, r->log_path, settings.proxy_nofile);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "simultaneously:\n\n", 10000))
        fail("%s did not start:\n%s", r->name, read_file(r->log_path).c_str());
}

void start_socat(relay* r) {
    // shut-down (socat's default for sockets, said outright): an end of input on one side
    // becomes a shutdown of sending on the other, and the other direction goes on.
    const std::string opt = std::string(",shut-down") + (settings.socat_nodelay ? ",nodelay" : "");
    // The two -d options make socat log its notices, among them the "listening on" waited for
    // below. With fork it keeps listening and gives each client a child of its own.
    r->proc = spawn({settings.socat, "-d", "-d",
                     "TCP-LISTEN:" + std::to_string(r->port) + ",bind=127.0.0.1,fork,reuseaddr" + opt,
                     "TCP:127.0.0.2:" + std::to_string(r->server->port) + opt},
                    {}, r->log_path, 0);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "listening on", 10000))
        fail("socat did not start:\n%s", read_file(r->log_path).c_str());
}

void start_probe(relay* r) {
    r->proc = spawn({settings.probe, std::to_string(r->server->port), std::to_string(r->port)}, {}, r->log_path,
                    settings.proxy_nofile);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "listening on", 10000))
        fail("%s did not start:\n%s", r->name, read_file(r->log_path).c_str());
}

} // namespace

void start_relay(relay* r) {
    if (r->kind == relay_kind::direct) {
        r->port = r->server->port;
        return;
    }
    r->port = free_port("127.0.0.1");
    r->log_path = work_dir + "/" + r->name + ".out";
    // A restart uses the same log name, and a ready text left by the earlier run would end the
    // wait before the new process listens.
    std::remove(r->log_path.c_str());
    if (r->kind == relay_kind::socat) start_socat(r);
    else if (r->kind == relay_kind::probe) start_probe(r);
    else start_lumet(r, r->kind == relay_kind::lumet ? settings.proxy : settings.plain_proxy);
}

void stop_relay(relay* r) {
    const pid_t pid = r->proc.pid;
    stop_program(r->proc);  // the whole group: socat's forked children too
    // Once the child is gone the system may give its number to another process, which
    // kill_children must not hit.
    forget_child(pid);
}

void restart(relay* r) {
    stop_relay(r);
    start_relay(r);
}

int connect_client(relay* r) {
    // Read before connecting, so an accept that happens at once still counts: from 7 the wait is
    // for 8. Another client reaching the same server meanwhile would satisfy it too.
    const int before = r->server->accepted.load();
    const int fd = connect_within(r->kind == relay_kind::direct ? "127.0.0.2" : "127.0.0.1", r->port, io_timeout_ms);
    if (fd < 0) fail("%s: cannot connect a client", r->name);
    if (!wait_accepted(*r->server, before + 1, io_timeout_ms)) fail("%s: relay did not reach the server", r->name);
    return fd;
}
