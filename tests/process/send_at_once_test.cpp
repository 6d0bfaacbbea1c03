// Conversations of more than one line through lumet and through the gateway, with peers that
// send each write at once. A relay that lets the system hold back its second small write until
// the peer acknowledges the first makes each of them wait for the peer's delayed
// acknowledgement, about 40 ms; one that sends at once answers in well under a millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process/relayed_proxy.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"
#include "support/talk_patterns.h"

namespace {

constexpr int rounds = 20;
// Held back, a pattern takes about 42 ms; sent at once, under 1 ms here and a few under wine.
// The bound between them holds on a loaded 2-core machine.
constexpr double median_bound_ms = 20;

struct pattern_case {
    const char* name;
    talk_pattern pattern;
};

const pattern_case patterns[] = {
    {"AnAnswerInTwoWrites", talk_pattern::answer_in_two_writes},
    {"TwoLinesThenTheAnswer", talk_pattern::two_lines_then_answer},
};

void PrintTo(const pattern_case& c, std::ostream* os) { *os << c.name; }

std::string pattern_name(const testing::TestParamInfo<pattern_case>& info) { return info.param.name; }

std::string shown(const std::vector<double>& ms) {
    std::string all;
    for (const double t : ms) all += std::to_string(t) + " ";
    return all;
}

// Both peers send at once; the pattern's rounds through the relay between them must have a
// median below the bound.
void expect_prompt(talk_end client, talk_end server, talk_pattern p) {
    set_no_delay(client.fd);
    set_no_delay(server.fd);
    std::vector<double> took = time_talk(&client, &server, p, rounds);
    ASSERT_EQ(took.size(), size_t(rounds)) << "a line did not come through whole";
    const std::string each = shown(took);
    std::nth_element(took.begin(), took.begin() + rounds / 2, took.end());
    EXPECT_LT(took[rounds / 2], median_bound_ms) << "milliseconds per round: " << each;
}

// lumet between an IRC client and a fake chat server.
class SendAtOnceThroughLumet : public RelayedProxy, public testing::WithParamInterface<pattern_case> {};

TEST_P(SendAtOnceThroughLumet, NoLineWaitsForAnAcknowledgement) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    expect_prompt({p.client, false, {}}, {p.server, true, {}}, GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(, SendAtOnceThroughLumet, testing::ValuesIn(patterns), pattern_name);

// The gateway between lumet's side (this test, speaking frames) and a plain IRC server.
class SendAtOnceThroughTheGateway : public testing::TestWithParam<pattern_case> {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("lumet-send-at-once");
        ASSERT_FALSE(dir_.empty());
        irc_listener_ = listen_on("127.0.0.1", &irc_port_);
        ASSERT_GE(irc_listener_, 0);
        gateway_ = start_gateway("127.0.0.1:" + std::to_string(irc_port_), dir_ + "/gateway.out");
        ASSERT_GT(gateway_.port, 0) << read_file(dir_ + "/gateway.out");
    }

    void TearDown() override {
        close_fd(framed_);
        close_fd(irc_);
        stop_program(gateway_.proc);
        close_fd(irc_listener_);
        if (HasFailure()) std::printf("gateway output:\n%s\n", read_file(dir_ + "/gateway.out").c_str());
        remove_tree(dir_);
    }

    std::string dir_;
    int irc_listener_ = -1;
    uint16_t irc_port_ = 0;
    gateway_run gateway_;
    int framed_ = -1;
    int irc_ = -1;
};

TEST_P(SendAtOnceThroughTheGateway, NoLineWaitsForAnAcknowledgement) {
    framed_ = connect_to("127.0.0.2", gateway_.port);
    ASSERT_GE(framed_, 0);
    irc_ = accept_within(irc_listener_, 5000);
    ASSERT_GE(irc_, 0);
    expect_prompt({framed_, true, {}}, {irc_, false, {}}, GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(, SendAtOnceThroughTheGateway, testing::ValuesIn(patterns), pattern_name);

} // namespace
