#pragma once
// A running proxy in front of a fake chat server on 127.0.0.2 that takes every connection,
// for tests that relay clients through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/expected_text.h"
#include "support/fake_chat_server.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

struct relay_pair {
    int client = -1;  // the IRC client's end
    int server = -1;  // the chat server's end of the proxy's connection
};

// One line each way through a relayed pair: true when both arrive unchanged.
inline bool chat_through(const relay_pair& p, const std::string& word) {
    const std::string line = "PRIVMSG #c :" + word + "\r\n";
    std::string text;
    if (!send_text(p.client, line) || !read_frame(p.server, &text) || text != line) return false;
    return send_text(p.server, make_frame(word + "\r\n")) && recv_up_to(p.client, word.size() + 2) == word + "\r\n";
}

class RelayedProxy : public testing::Test {
protected:
    void SetUp() override {
        listener_ = listen_on("127.0.0.2", &server_port_);
        ASSERT_GE(listener_, 0);
        proxy_ = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port_)}, {loopback_template});
        ASSERT_GT(proxy_.proc.pid, 0) << child_report(proxy_.proc);
    }

    void TearDown() override {
        for (const relay_pair& p : pairs_) {
            close_fd(p.client);
            close_fd(p.server);
        }
        stop_program(proxy_.proc);
        close_fd(listener_);
    }

    // A new client and, if the proxy connects it within accept_ms, its server side. Both are
    // closed at the end of the test.
    relay_pair connect_pair(int connect_ms = 5000, int accept_ms = 5000) {
        relay_pair p;
        p.client = connect_to("127.0.0.1", proxy_.port, connect_ms);
        if (p.client >= 0) p.server = accept_within(listener_, accept_ms);
        pairs_.push_back(p);
        return p;
    }

    int listener_ = -1;
    uint16_t server_port_ = 0;
    proxy_run proxy_;
    std::vector<relay_pair> pairs_;
};
