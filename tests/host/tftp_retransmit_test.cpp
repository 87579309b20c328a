// The transfer's retransmission timer on its own, played on a clock of
// numbers against a link whose ACK timings a table gives: the first wait
// before any round trip is known, each packet's own back-off from the
// estimate's start wait, a round trip that grows or shrinks mid-transfer,
// the copies before the give-up, and loss that never lengthens the waits.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "tftp/retransmit.h"

namespace {

// The device answers copy `copy` (from 0) of packet `packet` (0: the OACK)
// the returned number of ms after it went out, or never (-1: the copy or
// its ACK lost). With `doubled`, each ACK comes a second time 3 ms later.
struct Link {
  std::function<int(int packet, int copy)> answer_after;
  bool doubled = false;
};

Link steady(int round_trip,
            std::function<bool(int packet, int copy)> lost = nullptr) {
  return {[=](int packet, int copy) {
    return lost && lost(packet, copy) ? -1 : round_trip;
  }};
}

// A round trip of `before` ms that becomes `after` from packet `at` on.
Link step(int before, int after, int at) {
  return {[=](int packet, int) { return packet < at ? before : after; }};
}

// A hash of packet and copy into 0..99, for loss and jitter a table can
// name.
uint32_t mix(int packet, int copy, uint32_t salt) {
  uint32_t h = (uint32_t)packet * 2654435761u ^ (uint32_t)copy * 40503u ^ salt;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return h;
}

struct TimerPlay {
  std::vector<std::vector<uint32_t>>
      sends;                          // per packet: copies, from its first
  std::vector<uint32_t> start_waits;  // per packet: its first wait
  bool gave_up = false;
};

// Plays `packets` packets in lock step over the link, a millisecond at a
// time on a clock started at `start`, as the transfer's loop does: the ACK
// first (an ACK of an earlier packet is stale and left alone), then a
// resend if one is due, until the last ACK or 30 s without an accepted one.
TimerPlay play_timer(uint32_t start, int packets, const Link& link) {
  TimerPlay play;
  RetransmitTimer timer;
  std::vector<std::pair<uint32_t, int>>
      arrivals;  // ACKs on the way: when, of what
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
    int after = link.answer_after(packet, copy);
    if (after < 0) return;
    arrivals.push_back({now - start + (uint32_t)after, packet});
    if (link.doubled)
      arrivals.push_back({now - start + (uint32_t)after + 3, packet});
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
// half as long again as the one before, up to 5.5 s, within the 30 s
// give-up; from 100 ms once a round trip is known, from 1 s before.
const std::vector<uint32_t> kUnansweredCopies = {
    0, 100, 250, 475, 812, 1317, 2074, 3209, 4911, 7464, 11293, 16793, 22293,
    27793};
const std::vector<uint32_t> kUnansweredFirstCopies = {
    0, 1000, 2500, 4750, 8125, 13187, 18687, 24187, 29687};

using Copies = std::vector<std::vector<uint32_t>>;

// Packets sent from `from` on, per packet.
double sends_per_packet(const TimerPlay& play, size_t from) {
  size_t sends = 0;
  for (size_t p = from; p < play.sends.size(); ++p)
    sends += play.sends[p].size();
  return (double)sends / (double)(play.sends.size() - from);
}

TEST(RetransmitTimer, FirstWaitIsOneSecondThenEachPacketBacksOffOnItsOwn) {
  auto none = [](int, int) { return false; };
  auto two_lost = [](int p, int c) {
    return (p == 2 && c < 2) || (p == 3 && c == 0);
  };
  struct Case {
    const char* what;
    uint32_t start;  // the clock at the OACK
    int packets;
    Link link;
    Copies copies;  // each packet's copies, from its first
    std::vector<uint32_t> start_waits;
  } cases[] = {
      // The OACK's ACK 1 ms later: the estimate, and 100 ms from then on.
      {"fast link, nothing lost", 1000, 4, steady(0, none),
       {{0}, {0}, {0}, {0}}, {1000, 100, 100, 100}},
      // The next packet starts from 100 ms again, not from the wait its
      // predecessor had backed off to; no sample from a resent packet.
      {"fast link, packet 2 lost twice, packet 3 once", 1000, 5,
       steady(1, two_lost),
       {{0}, {0}, {0, 100, 250}, {0, 100}, {0}}, {1000, 100, 100, 100, 100}},
      {"the same across the clock's wrap", 0xffffff00u, 5, steady(1, two_lost),
       {{0}, {0}, {0, 100, 250}, {0, 100}, {0}}, {1000, 100, 100, 100, 100}},
      // 200 ms each way, within the first wait: one OACK, a clean sample
      // of 400 ms, and every block goes once.
      {"200 ms each way", 1000, 6, steady(400, none),
       {{0}, {0}, {0}, {0}, {0}, {0}}, {1000, 1200, 1200, 1200, 1200, 1200}},
      {"answered just within the first wait", 1000, 3, steady(999, none),
       {{0}, {0}, {0}}, {1000, 2997, 2997}},
      // A lost block's resend answered a round trip later: nothing is
      // learned from it, and the estimate stays.
      {"200 ms each way, block 3 lost once", 1000, 6,
       steady(400, [](int p, int c) { return p == 3 && c == 0; }),
       {{0}, {0}, {0}, {0, 1200}, {0}, {0}},
       {1000, 1200, 1200, 1200, 1200, 1200}},
      // The resent OACK's ACK measures nothing (Karn's rule): block 1 still
      // waits the first wait, and its ACK, 1 ms after it, sets the estimate.
      {"fast link, the OACK lost once", 1000, 3,
       steady(1, [](int p, int c) { return p == 0 && c == 0; }),
       {{0, 1000}, {0}, {0}}, {1000, 1000, 100}},
      // Longer than the first wait: the OACK and three blocks each go twice,
      // their ACKs 1,001 ms after each first copy; block 4 probes with three
      // times that, goes once, and its round trip is the estimate.
      {"answered just after the first wait", 1000, 7, steady(1001, none),
       {{0, 1000}, {0, 1000}, {0, 1000}, {0, 1000}, {0}, {0}, {0}},
       {1000, 1000, 1000, 1000, 3003, 3003, 3003}},
  };
  for (const Case& c : cases) {
    TimerPlay play = play_timer(c.start, c.packets, c.link);
    EXPECT_FALSE(play.gave_up) << c.what;
    EXPECT_EQ(c.copies, play.sends) << c.what;
    EXPECT_EQ(c.start_waits, play.start_waits) << c.what;
  }
}

TEST(RetransmitTimer, UnansweredPacketGetsItsCopiesBeforeTheGiveUp) {
  for (uint32_t start : {1000u, 0xfffff000u}) {
    // The OACK before any round trip is known: 9 copies from 1 s.
    TimerPlay oack =
        play_timer(start, 2, steady(0, [](int, int) { return true; }));
    EXPECT_TRUE(oack.gave_up) << start;
    ASSERT_EQ(1u, oack.sends.size()) << start;
    EXPECT_EQ(kUnansweredFirstCopies, oack.sends[0]) << start;
    // A block once the round trip is known: 14 copies from 100 ms.
    TimerPlay block =
        play_timer(start, 3, steady(0, [](int p, int) { return p == 1; }));
    EXPECT_TRUE(block.gave_up) << start;
    ASSERT_EQ(2u, block.sends.size()) << start;
    EXPECT_EQ(kUnansweredCopies, block.sends[1]) << start;
  }
}

// A round trip that grows past the start wait mid-transfer (a device that
// starts writing its flash) makes each block go several times, its ACK the
// same time after each first copy; after four such blocks the next one
// probes, goes once, and its round trip becomes the estimate: from then on
// every block goes once. A round trip that shrinks is followed by the
// smoothed estimate, and a loss after it does not lengthen the wait.
TEST(RetransmitTimer, RoundTripThatChangesIsLearnedWithinAFewBlocks) {
  const int kPackets = 1437;  // the OACK and the sample image's blocks
  auto doubled = [](Link link) {
    link.doubled = true;
    return link;
  };
  struct Case {
    const char* what;
    Link link;
    std::vector<uint32_t> resent_copies;  // of blocks 700 to 703
    uint32_t wait_after;                  // the start wait from block 704 on
  } cases[] = {
      {"ACKs 300 ms later from block 700 on", step(1, 301, 700),
       {0, 100, 250}, 903},
      {"the same, every ACK twice", doubled(step(1, 301, 700)),
       {0, 100, 250}, 903},
      // Just after a copy, where an ACK after the latest copy looks like
      // the loopback's round trip.
      {"ACKs 102 ms later from block 700 on", step(1, 103, 700), {0, 100}, 309},
      {"ACKs 252 ms later from block 700 on", step(1, 253, 700),
       {0, 100, 250}, 759},
      {"150 ms each way, then 500 from block 700 on", step(300, 1000, 700),
       {0, 900}, 3000},
  };
  for (const Case& c : cases) {
    TimerPlay play = play_timer(1000, kPackets, c.link);
    ASSERT_EQ((size_t)kPackets, play.sends.size()) << c.what;
    EXPECT_FALSE(play.gave_up) << c.what;
    for (int p = 1; p < 700; ++p)
      ASSERT_EQ(1u, play.sends[p].size()) << c.what << ": block " << p;
    for (int p = 700; p < 704; ++p)
      EXPECT_EQ(c.resent_copies, play.sends[p]) << c.what << ": block " << p;
    for (int p = 704; p < kPackets; ++p) {
      ASSERT_EQ(1u, play.sends[p].size()) << c.what << ": block " << p;
      ASSERT_EQ(c.wait_after, play.start_waits[p]) << c.what << ": block " << p;
    }
    EXPECT_LE(sends_per_packet(play, 700), 1.02) << c.what;
  }

  // 300 ms, then the loopback's round trip from block 700 on, and block 720
  // lost once: the waits only shrink, and block 720's loss leaves them so.
  TimerPlay play =
      play_timer(1000, 800, {[](int p, int c) {
                   return p == 720 && c == 0 ? -1 : p < 700 ? 300 : 1;
                 }});
  ASSERT_EQ(800u, play.sends.size());
  EXPECT_EQ(900u, play.start_waits[699]);
  for (int p = 700; p < 800; ++p) {
    EXPECT_LE(play.start_waits[p], play.start_waits[p - 1]) << "block " << p;
    EXPECT_EQ(p == 720 ? 2u : 1u, play.sends[p].size()) << "block " << p;
  }
  EXPECT_EQ(100u, play.start_waits[799]);
}

// A round trip that varies from packet to packet, as two delays of 0 to
// 150 ms each way do: one OACK (the first wait covers the longest round
// trip), and once the estimate has followed, nearly every block goes once.
TEST(RetransmitTimer, JitteryRoundTripIsCoveredAfterAFewBlocks) {
  const int kPackets = 1437;
  Link jitter = {[](int p, int c) {
    return (int)(mix(p, c, 1) % 151 + mix(p, c, 2) % 151);
  }};
  TimerPlay play = play_timer(1000, kPackets, jitter);
  ASSERT_EQ((size_t)kPackets, play.sends.size());
  EXPECT_FALSE(play.gave_up);
  EXPECT_EQ(1u, play.sends[0].size());
  EXPECT_LE(sends_per_packet(play, 50), 1.01);
}

// Random loss on a fast link: once a packet has gone through once (the
// first clean sample), every packet starts from 100 ms whatever its
// predecessors needed, and its copies follow its own back-off; only a rare
// probe, after four packets in a row that needed the same copies by
// chance, waits longer once. The loss never lengthens the waits (a sample
// taken from a resent packet's first copy would, by about three times the
// loss rate a packet, without end).
TEST(RetransmitTimer, LossOnAFastLinkNeverLengthensTheWaits) {
  const int kPackets = 1437;  // the OACK and the sample image's blocks
  struct Case {
    const char* what;
    uint32_t lost_percent;  // of rounds: a copy or its ACK lost
    size_t at_least_resent;
  } cases[] = {
      {"20 % each way", 36, 400},
      {"20 % of the ACKs", 20, 200},
  };
  for (const Case& c : cases) {
    uint32_t percent = c.lost_percent;
    TimerPlay play = play_timer(5000, kPackets, steady(1, [=](int p, int copy) {
                                  return mix(p, copy, 0) % 100 < percent;
                                }));
    EXPECT_FALSE(play.gave_up) << c.what;
    ASSERT_EQ((size_t)kPackets, play.sends.size()) << c.what;
    int first_clean = 0;
    while (first_clean < kPackets && play.sends[first_clean].size() > 1)
      ++first_clean;
    ASSERT_LT(first_clean, 10) << c.what;
    size_t resent = 0, probes = 0;
    for (int p = first_clean + 1; p < kPackets; ++p) {
      const std::vector<uint32_t>& copies = play.sends[p];
      resent += copies.size() > 1;
      uint32_t wait = play.start_waits[p];
      if (wait != 100) {
        ++probes;
        EXPECT_LT(wait, 1000u) << c.what << ": packet " << p;
        continue;
      }
      ASSERT_LE(copies.size(), kUnansweredCopies.size())
          << c.what << ": packet " << p;
      EXPECT_TRUE(
          std::equal(copies.begin(), copies.end(), kUnansweredCopies.begin()))
          << c.what << ": packet " << p;
    }
    EXPECT_LE(probes, (size_t)kPackets / 100) << c.what;
    // The loss is there.
    EXPECT_LT(c.at_least_resent, resent) << c.what;
  }
}

}  // namespace
