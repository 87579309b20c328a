// The transfer's retransmission timer on its own, played on a clock of
// numbers against a link that loses what a table says: each packet's own
// back-off from the estimate's start wait, a slow link learned, the copies
// before the give-up, and loss that never lengthens the waits.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "tftp/retransmit.h"

namespace {

// A device that answers every copy it gets, round_trip ms after it went
// out, except the copies that `lost` names (the copy or its ACK lost):
// copy `copy` (from 0) of packet `packet` (0: the OACK).
struct Link {
  uint32_t round_trip;
  std::function<bool(int packet, int copy)> lost;
};

struct TimerPlay {
  std::vector<std::vector<uint32_t>> sends;  // per packet: copies, from its first
  std::vector<uint32_t> start_waits;         // per packet: its first wait
  bool gave_up = false;
};

// Plays `packets` packets in lock step over the link, a millisecond at a
// time on a clock started at `start`, as the transfer's loop does: the ACK
// first, then a resend if one is due, until the last ACK or 30 s without
// an accepted one.
TimerPlay play_timer(uint32_t start, int packets, const Link& link) {
  TimerPlay play;
  RetransmitTimer timer;
  std::vector<std::pair<uint32_t, int>> arrivals;  // ACKs on the way: when, of what
  uint32_t now = start, first = start, progress = start;
  int packet = 0;
  auto send = [&](bool new_packet) {
    if (new_packet) {
      first = now;
      play.sends.emplace_back();
      play.start_waits.push_back(timer.wait_ms);
    }
    int copy = (int)play.sends[packet].size();
    play.sends[packet].push_back(now - first);
    if (!link.lost(packet, copy))
      arrivals.push_back({now - start + link.round_trip, packet});
  };
  retransmit_begin(&timer, now);
  send(true);
  for (uint64_t step = 0; step < (uint64_t)packets * 30001; ++step) {
    ++now;
    bool answered = false;
    for (size_t i = 0; i < arrivals.size();) {
      if (arrivals[i].first > now - start) {
        ++i;
        continue;
      }
      answered = answered || arrivals[i].second == packet;
      arrivals.erase(arrivals.begin() + (long)i);
    }
    if (answered) {
      retransmit_answered(&timer, now);
      progress = now;
      if (++packet == packets) return play;
      retransmit_new_packet(&timer, now);
      send(true);
      continue;
    }
    if (now - progress >= 30000) {
      play.gave_up = true;
      return play;
    }
    if (retransmit_due_in(&timer, now) == 0) {
      retransmit_resent(&timer, now);
      send(false);
    }
  }
  ADD_FAILURE() << "the play did not end";
  return play;
}

// The copies of one packet that nobody answers, from its first: each wait
// half as long again as the one before, from 100 ms up to 5.5 s, within the
// 30 s give-up.
const std::vector<uint32_t> kUnansweredCopies = {
    0, 100, 250, 475, 812, 1317, 2074, 3209, 4911, 7464, 11293, 16793, 22293,
    27793};

using Copies = std::vector<std::vector<uint32_t>>;

TEST(RetransmitTimer, EachPacketBacksOffOnItsOwnAndLearnsASlowLink) {
  auto none = [](int, int) { return false; };
  struct Case {
    const char* what;
    uint32_t start;  // the clock at the OACK
    int packets;
    Link link;
    Copies copies;  // each packet's copies, from its first
    std::vector<uint32_t> start_waits;
  } cases[] = {
      {"fast link, nothing lost", 1000, 4, {0, none},
       {{0}, {0}, {0}, {0}}, {100, 100, 100, 100}},
      // The next packet starts from 100 ms again, not from the wait its
      // predecessor had backed off to; no sample from a resent packet.
      {"fast link, packet 2 lost twice, packet 3 once", 1000, 5,
       {1, [](int p, int c) { return (p == 2 && c < 2) || (p == 3 && c == 0); }},
       {{0}, {0}, {0, 100, 250}, {0, 100}, {0}}, {100, 100, 100, 100, 100}},
      {"the same across the clock's wrap", 0xffffff00u, 5,
       {1, [](int p, int c) { return (p == 2 && c < 2) || (p == 3 && c == 0); }},
       {{0}, {0}, {0, 100, 250}, {0, 100}, {0}}, {100, 100, 100, 100, 100}},
      // 200 ms each way: the OACK's ACK comes 150 ms after its third copy,
      // sooner than any round trip seen (none yet), so it answers an
      // earlier copy: the round trip is at least 300 ms. Then a clean
      // sample of 400 ms, and every block goes once.
      {"200 ms each way", 1000, 6, {400, none},
       {{0, 100, 250}, {0}, {0}, {0}, {0}, {0}},
       {100, 900, 1200, 1200, 1200, 1200}},
      // A lost block's resend answered a round trip later: nothing is
      // learned from it, and the estimate stays.
      {"200 ms each way, block 3 lost once", 1000, 6,
       {400, [](int p, int c) { return p == 3 && c == 0; }},
       {{0, 100, 250}, {0}, {0}, {0, 1200}, {0}, {0}},
       {100, 900, 1200, 1200, 1200, 1200}},
      // Before any clean sample every answer to a resent packet is too
      // soon: the OACK's, 1 ms after its second copy, bounds the round trip
      // at 101 ms; the first clean sample (1 ms) then replaces the bound.
      {"fast link, the OACK lost once", 1000, 3,
       {1, [](int p, int c) { return p == 0 && c == 0; }},
       {{0, 100}, {0}, {0}}, {100, 303, 100}},
      // Once a clean round trip of 1 ms is known, an ACK 1 ms after a
      // resend fits the resend: no bound.
      {"fast link, block 2 lost once", 1000, 4,
       {1, [](int p, int c) { return p == 2 && c == 0; }},
       {{0}, {0}, {0, 100}, {0}}, {100, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    TimerPlay play = play_timer(c.start, c.packets, c.link);
    EXPECT_FALSE(play.gave_up) << c.what;
    EXPECT_EQ(c.copies, play.sends) << c.what;
    EXPECT_EQ(c.start_waits, play.start_waits) << c.what;
  }
}

TEST(RetransmitTimer, UnansweredPacketGetsFourteenCopiesBeforeTheGiveUp) {
  for (uint32_t start : {1000u, 0xfffff000u}) {
    TimerPlay play =
        play_timer(start, 3, {0, [](int p, int) { return p == 1; }});
    EXPECT_TRUE(play.gave_up) << start;
    ASSERT_EQ(2u, play.sends.size()) << start;
    EXPECT_EQ(kUnansweredCopies, play.sends[1]) << start;
  }
}

// 20 % loss each way on a fast link: a round fails with p = 0.36. Once a
// packet has gone through once (the first clean sample), every packet
// starts from 100 ms whatever its predecessors needed, and its copies
// follow its own back-off: the loss never lengthens the waits (a sample
// taken from a resent packet's first copy would, by about three times the
// loss rate a packet, without end).
TEST(RetransmitTimer, LossOnAFastLinkNeverLengthensTheWaits) {
  auto lost = [](int packet, int copy) {
    uint32_t h = (uint32_t)packet * 2654435761u ^ (uint32_t)copy * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h % 100 < 36;
  };
  const int kPackets = 1437;  // the OACK and the sample image's blocks
  TimerPlay play = play_timer(5000, kPackets, {1, lost});
  EXPECT_FALSE(play.gave_up);
  ASSERT_EQ((size_t)kPackets, play.sends.size());
  int first_clean = 0;
  while (first_clean < kPackets && play.sends[first_clean].size() > 1)
    ++first_clean;
  ASSERT_LT(first_clean, 10);
  size_t resent = 0;
  for (int p = 0; p < kPackets; ++p) {
    if (p > first_clean) {
      EXPECT_EQ(100u, play.start_waits[p]) << "packet " << p;
    }
    const std::vector<uint32_t>& copies = play.sends[p];
    resent += copies.size() > 1;
    if (p <= first_clean) continue;
    ASSERT_LE(copies.size(), kUnansweredCopies.size()) << "packet " << p;
    EXPECT_TRUE(std::equal(copies.begin(), copies.end(),
                           kUnansweredCopies.begin()))
        << "packet " << p;
  }
  // The loss is there: about a third of the packets went more than once.
  EXPECT_LT(300u, resent);
}

}  // namespace
