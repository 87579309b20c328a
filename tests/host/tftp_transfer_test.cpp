// Tests of the lock-step TFTP transfer driven in this process: every image
// size, the adaptive retransmission, the give-up after 30 s on the clock,
// the ACKs it refuses, the device's ERROR, and the datagram verdict. The
// device is played by a thread over loopback.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/net.h"
#include "base/session.h"
#include "resources/resource.h"
#include "tests/host/support/test_support.h"
#include "tests/host/support/tftp_device.h"
#include "tftp/finish.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

namespace {

// ---- the transfer, driven in this process ---------------------------------

// How the played device behaves. Times are on the host clock (timeGetTime),
// which run_transfer may run faster than real time.
struct DeviceScript {
  int silent_at = -1;  // no answer from this block on (0: the OACK)
  int duplicates = 0;  // ACKs of the block before, per silent copy
  bool ack_from_other_port = false;  // the answer to the OACK, from a 2nd port
  bool short_ack = false;            // answers the silent block with "\0\4"
  int drop_first_of = -1;    // the first copy of this block goes unanswered
  int drop_copies_of = -1;   // the first drop_copies copies of this block
  int drop_copies = 0;       // ... go unanswered
  int error_at = -1;         // answers this block with ERROR 3 "Disk full"
  uint32_t answer_delay_ms = 0;  // the answer to a new block takes this long
  int stall_at = -1;             // from this block, silent for stall_ms ...
  uint32_t stall_ms = 0;         // ... then answering again
};

struct TransferRun {
  TransferResult result = TransferIncomplete;
  std::vector<std::string> received;  // everything the device got, in order
  std::vector<uint32_t> received_at;  // the clock at each receipt
  // The clock when the transfer began, and just before the device's last
  // ACK to a new block went out: no packet sent after it can be older.
  uint32_t started_at = 0;
  uint32_t last_answer_at = 0;
  bool answered = false;
  std::string image;                  // the DATA payloads, block by block
  std::string caption;
  int bar_low = -1, bar_high = -1, bar_pos = -1;
  std::string transcript;
  uint16_t other_port = 0;
};

// Waits until the clock has passed `ms` after `since`, bounded in count.
void wait_on_clock(uint32_t since, uint32_t ms) {
  for (int i = 0; i < 120000 && timeGetTime() - since < ms; ++i) Sleep(1);
}

void play_device(SOCKET s, SOCKET other, uint32_t server, uint16_t server_port,
                 const DeviceScript& script, const std::atomic<bool>* stop,
                 TransferRun* run) {
  unsigned next_block = 1;
  unsigned last_block = 0xffffffff;
  int repeats = 0;
  bool dropped = false;
  int copies_dropped = 0;
  uint32_t stall_start = 0;
  bool stalling = false, stalled = false;
  // Bounded: the transfer gives up on its own; the count only guards this
  // loop against a server that never stops.
  for (int n = 0; n < 200000; ++n) {
    Datagram d;
    if (!receive(s, &d, 10)) {
      if (stop->load()) return;
      continue;
    }
    uint32_t got_at = timeGetTime();
    run->received.push_back(d.bytes);
    run->received_at.push_back(got_at);
    if (opcode_of(d.bytes) == 5) continue;  // the server's ERROR: no answer
    unsigned block = opcode_of(d.bytes) == 6 ? 0 : block_of(d.bytes);
    if (opcode_of(d.bytes) == 3 && block == next_block) {
      run->image += d.bytes.substr(4);
      ++next_block;
    }
    // More copies of one packet than any test expects: go quiet, so that
    // a server that never gives up is still ended by its own timer.
    repeats = block == last_block ? repeats + 1 : 0;
    last_block = block;
    if (repeats > 40) continue;
    if (script.silent_at >= 0 && (int)block >= script.silent_at) {
      for (int i = 0; i < script.duplicates; ++i)
        send_to(s, ack(block - 1), server, server_port);
      if (script.short_ack) send_to(s, be16(4), server, server_port);
      if (script.ack_from_other_port)
        send_to(other, ack(block), server, server_port);
      continue;
    }
    if (script.stall_at >= 0 && (int)block >= script.stall_at && !stalled) {
      if (!stalling) {
        stalling = true;
        stall_start = got_at;
      }
      if (got_at - stall_start < script.stall_ms) continue;
      stalled = true;
    }
    if ((int)block == script.drop_first_of && !dropped) {
      dropped = true;
      continue;
    }
    if ((int)block == script.drop_copies_of &&
        copies_dropped < script.drop_copies) {
      ++copies_dropped;
      continue;
    }
    if ((int)block == script.error_at) {
      send_to(s, be16(5) + be16(3) + std::string("Disk full\0", 10), server,
              server_port);
      continue;
    }
    // A slow device takes its time over each new block; a copy of one it
    // has answered is answered again at once.
    if (script.answer_delay_ms && repeats == 0)
      wait_on_clock(got_at, script.answer_delay_ms);
    run->last_answer_at = timeGetTime();
    run->answered = true;
    send_to(s, ack(block), server, server_port);
  }
}

// One transfer of `image` to the played device, with the host clock
// running `speed` times real time (the timers of the transfer are on it).
TransferRun run_transfer(const std::vector<unsigned char>& image,
                         const DeviceScript& script, double speed = 1.0) {
  start_sockets();
  host_transcript_clear();
  host_clock_set(0x40000000, speed);
  TransferRun run;
  SOCKET server = open_udp(kLoopback);
  SOCKET device = open_udp(kLoopback);
  SOCKET other = open_udp(kLoopback);
  EXPECT_NE(INVALID_SOCKET, server);
  EXPECT_NE(INVALID_SOCKET, device);
  uint16_t server_port = port_of(server);
  run.other_port = port_of(other);
  set_device("127.0.0.1", kLoopback, "/orva77.bin");

  static TftpSession session;
  memset(&session, 0, sizeof session);
  fill_tftp_session(&session, server, 0, kLoopback, server_port, kLoopback,
                    port_of(device), "/orva77.bin", (uint32_t)image.size());
  session.dialog = open_uploading_dialog(session.block_count);

  std::atomic<bool> stop(false);
  std::thread player(play_device, device, other, kLoopback, server_port, script,
                     &stop, &run);
  run.started_at = timeGetTime();
  run.result = transfer_image(&session, image.data());
  // A datagram sent on loopback is queued at the receiver before sendto
  // returns, and the player stops only once its socket is empty: the
  // ERROR sent on giving up is read before it stops.
  stop = true;
  player.join();
  host_clock_set(0, 1.0);

  run.caption = host_window_caption(session.dialog);
  host_progress_state(session.dialog, IDC_PROGRESS, &run.bar_low, &run.bar_high,
                      &run.bar_pos);
  DestroyWindow(session.dialog);
  closesocket(device);
  closesocket(other);
  run.transcript = transcript_text();
  return run;
}

TEST(TftpTransfer, ServesEveryImageSizeInLockStep) {
  struct Case {
    const char* what;
    std::vector<unsigned char> image;
    const char* size_digits;
    unsigned blocks;
    size_t last_packet_length;
  } cases[] = {
      {"embedded sample", sample_image(), "735023", 1436, 4 + 303},
      {"1024 bytes", pattern_image(1024), "1024", 3, 4},
      {"512 bytes", pattern_image(512), "512", 2, 4},
      {"511 bytes", pattern_image(511), "511", 1, 4 + 511},
      {"1 byte", pattern_image(1), "1", 1, 5},
      {"empty", pattern_image(0), "0", 1, 4},
  };
  ASSERT_EQ(735023u, cases[0].image.size()) << ORVA_IMAGE_FILE;
  for (const Case& c : cases) {
    TransferRun run = run_transfer(c.image, DeviceScript());
    EXPECT_EQ(TransferComplete, run.result) << c.what;
    ASSERT_EQ(c.blocks + 1, run.received.size()) << c.what;
    EXPECT_EQ(expected_oack(c.size_digits), run.received[0]) << c.what;
    for (unsigned k = 1; k <= c.blocks; ++k) {
      const std::string& p = run.received[k];
      EXPECT_EQ(3u, opcode_of(p)) << c.what << " packet " << k;
      EXPECT_EQ(k & 0xffff, block_of(p)) << c.what << " packet " << k;
      size_t want = k < c.blocks ? 516 : c.last_packet_length;
      EXPECT_EQ(want, p.size()) << c.what << " packet " << k;
    }
    EXPECT_TRUE(run.image == std::string(c.image.begin(), c.image.end()))
        << c.what;
    char caption[128];
    snprintf(caption, sizeof caption,
             "Uploading Firmware to ORVA@127.0.0.1 %s/%s Bytes", c.size_digits,
             c.size_digits);
    EXPECT_EQ(caption, run.caption) << c.what;
    EXPECT_EQ(0, run.bar_low) << c.what;
    EXPECT_EQ((int)c.blocks, run.bar_high) << c.what;
    EXPECT_EQ((int)c.blocks + 1, run.bar_pos) << c.what;
    EXPECT_NE(std::string::npos, run.transcript.find("All blocks ack'd"));
    EXPECT_EQ(std::string::npos, run.transcript.find("ReSend")) << c.what;
  }
}

// Each copy the device got of the packet it stopped answering.
size_t copies_of(const TransferRun& run, const std::string& packet) {
  size_t n = 0;
  for (const std::string& p : run.received) n += p == packet;
  return n;
}

// The ERROR packet a transfer sends when it gives up (RFC 1350 section 7).
const std::string kGiveUpError =
    be16(5) + be16(0) + std::string("Timeout waiting for ACK\0", 24);

// Checks the end of a transfer that was given up while `silent` went
// unanswered: from its first copy on, only copies of it, then one ERROR to
// the device and nothing more, 30 s or more after the first copy went out
// on the clock. That copy left after the device's last answer (or the
// transfer's start): its receipt may be late on a loaded machine.
void expect_given_up_after_silence(const TransferRun& run,
                                   const std::string& silent,
                                   const char* what) {
  size_t first = 0;
  while (first < run.received.size() && run.received[first] != silent) ++first;
  ASSERT_LT(first + 1, run.received.size()) << what;
  for (size_t i = first; i + 1 < run.received.size(); ++i)
    EXPECT_TRUE(run.received[i] == silent) << what << ": packet " << i;
  EXPECT_EQ(kGiveUpError, run.received.back()) << what;
  EXPECT_EQ(1u, copies_of(run, kGiveUpError)) << what;
  uint32_t silence_began = run.answered ? run.last_answer_at : run.started_at;
  EXPECT_GE(run.received_at.back() - silence_began, 30000u)
      << what << ": gave up too soon";
}

// An unanswered packet is sent again after the start wait (100 ms, or three
// round trips where the transfer measured longer ones), then after half as
// long again, and so on up to 5.5 s between copies: from 100 ms, 14 copies
// in the 30 s before the give-up (a fixed 100 ms interval would send about
// 300), and the last gaps longer than the 5 s the OACK announces. The start
// wait is read off the first two copies, since a loaded machine lengthens
// the round trip the transfer measures; a pass it holds up may cost a copy
// or two. The clock runs at five times real time, so that a pass held up
// for a few milliseconds costs only a few tens of milliseconds of it.
void expect_backed_off(const TransferRun& run, const std::string& silent,
                       const char* resend_trace, const char* what) {
  std::vector<uint32_t> copy_at;
  for (size_t i = 0; i < run.received.size(); ++i)
    if (run.received[i] == silent) copy_at.push_back(run.received_at[i]);
  ASSERT_GE(copy_at.size(), 2u) << what;
  uint32_t start_wait = copy_at[1] - copy_at[0];
  size_t expected = 1;
  for (uint32_t sent = 0, wait = start_wait ? start_wait : 1;
       sent + wait < 30000;
       wait = wait + wait / 2 > 5500 ? 5500 : wait + wait / 2) {
    sent += wait;
    ++expected;
  }
  size_t copies = copy_at.size();
  EXPECT_GE(copies + 2, expected)
      << what << ": first resend " << start_wait << " ms after the first copy";
  EXPECT_LE(copies, 14u) << what;
  EXPECT_EQ(copies - 1, count_of(run.transcript, resend_trace)) << what;
  uint32_t longest = 0;
  for (size_t i = 1; i < copies; ++i)
    if (copy_at[i] - copy_at[i - 1] > longest)
      longest = copy_at[i] - copy_at[i - 1];
  EXPECT_GT(longest, 5000u) << what << ": no gap for the client's own timer";
}

TEST(TftpTransfer, UnansweredOackIsResentWithBackOffUntilThirtySecondsPass) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript silent;
  silent.silent_at = 0;
  TransferRun run = run_transfer(image, silent, 5.0);
  EXPECT_EQ(TransferIncomplete, run.result);
  size_t oacks = copies_of(run, expected_oack("2000"));
  EXPECT_EQ(oacks + 1, run.received.size()) << "only OACKs and the ERROR";
  expect_backed_off(run, expected_oack("2000"), "ReSend option ack", "OACK");
  expect_given_up_after_silence(run, expected_oack("2000"), "OACK");
  EXPECT_EQ(1u, count_of(run.transcript, "Timeout for ack; upgrade failed"));
  EXPECT_EQ("Uploading Firmware To ORVA", run.caption);
}

TEST(TftpTransfer, UnansweredBlockIsResentAsItWasWithBackOff) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript script;
  script.silent_at = 2;
  TransferRun run = run_transfer(image, script, 5.0);
  EXPECT_EQ(TransferIncomplete, run.result);
  std::string block2 = be16(3) + be16(2) +
                       std::string(image.begin() + 512, image.begin() + 1024);
  // Block 2 each time as it was, then the ERROR.
  expect_backed_off(run, block2, "ReSend block 2", "block 2");
  expect_given_up_after_silence(run, block2, "block 2");
  EXPECT_EQ("Uploading Firmware to ORVA@127.0.0.1 512/2000 Bytes", run.caption);
}

// Duplicate, foreign and short ACKs are each sent back at every copy of the
// silent packet: none brings a resend (only the timer does) and none holds
// off the give-up.
TEST(TftpTransfer, StrayAcksNeitherResendNorHoldOffTheGiveUp) {
  std::vector<unsigned char> image = pattern_image(2000);
  std::string oack = expected_oack("2000");
  std::string block1 =
      be16(3) + be16(1) + std::string(image.begin(), image.begin() + 512);
  std::string block2 = be16(3) + be16(2) +
                       std::string(image.begin() + 512, image.begin() + 1024);
  struct Case {
    const char* what;
    DeviceScript script;
    std::string silent_packet;
    const char* resend_trace;
  } cases[4];
  cases[0] = {"ACK 1 three times per copy of block 2", {}, block2,
              "ReSend block 2"};
  cases[0].script.silent_at = 2;
  cases[0].script.duplicates = 3;
  cases[1] = {"ACK 0 from another port", {}, oack, "ReSend option ack"};
  cases[1].script.silent_at = 0;
  cases[1].script.ack_from_other_port = true;
  cases[2] = {"two-byte ACK after block 1", {}, block1, "ReSend block 1"};
  cases[2].script.silent_at = 1;
  cases[2].script.short_ack = true;
  cases[3] = {"ACK 0 three times per copy of block 1", {}, block1,
              "ReSend block 1"};
  cases[3].script.silent_at = 1;
  cases[3].script.duplicates = 3;
  for (const Case& c : cases) {
    TransferRun run = run_transfer(image, c.script, 5.0);
    EXPECT_EQ(TransferIncomplete, run.result) << c.what;
    size_t copies = copies_of(run, c.silent_packet);
    expect_backed_off(run, c.silent_packet, c.resend_trace, c.what);
    expect_given_up_after_silence(run, c.silent_packet, c.what);
    if (c.script.ack_from_other_port) {
      char foreign[64];
      snprintf(foreign, sizeof foreign,
               "Unknown source request in session: %x:%u", kLoopback,
               run.other_port);
      EXPECT_EQ(copies, count_of(run.transcript, foreign)) << run.transcript;
    }
  }
}

// Also where the Winsock has no receive time limits: the transfer then
// waits for readiness on a non-blocking socket.
TEST(TftpTransfer, LostAckIsMadeGoodByTheTimer) {
  std::vector<unsigned char> image = pattern_image(5 * 512 + 17);
  DeviceScript script;
  script.drop_first_of = 3;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "receive time limits refused" : "timed receive");
    host_refuse_receive_limits(refused);
    TransferRun run = run_transfer(image, script);
    host_refuse_receive_limits(false);
    EXPECT_EQ(TransferComplete, run.result);
    EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
    EXPECT_EQ(1u, count_of(run.transcript, "ReSend block 3"));
    EXPECT_EQ(1u + 6 + 1, run.received.size());
  }
}

// A block that needed four resends backs off to 337 ms between its last
// copies; the next block, lost once, is resent after its own start wait of
// 100 ms, not after a wait carried over from its predecessor (1.6 s once
// the wait was kept until a clean block).
TEST(TftpTransfer, NextBlockStartsFromItsOwnWaitAfterAResentOne) {
  std::vector<unsigned char> image = pattern_image(6 * 512 + 9);
  DeviceScript script;
  script.drop_copies_of = 3;
  script.drop_copies = 4;
  script.drop_first_of = 4;
  TransferRun run = run_transfer(image, script);
  EXPECT_EQ(TransferComplete, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  std::vector<uint32_t> block3, block4;
  for (size_t i = 0; i < run.received.size(); ++i) {
    if (opcode_of(run.received[i]) != 3) continue;
    if (block_of(run.received[i]) == 3) block3.push_back(run.received_at[i]);
    if (block_of(run.received[i]) == 4) block4.push_back(run.received_at[i]);
  }
  ASSERT_EQ(5u, block3.size());
  ASSERT_EQ(2u, block4.size());
  // Compared with each other, so that a loaded machine's late passes,
  // which lengthen both, do not decide.
  EXPECT_LT(block4[1] - block4[0], block3[4] - block3[3]);
  EXPECT_LT(block3[1] - block3[0], block3[4] - block3[3]);
}

// The bar and the caption follow the ACKs at most every 100 ms of the
// clock, and always on the first and the last; the "Send block" trace
// holds the first block and the last one, and every resend is traced.
// Frozen, the clock lets only the first and the last ACK draw (nothing is
// lost: a frozen clock never resends). At real speed a lost block is
// resent once and the transfer still ends full.
TEST(TftpTransfer, ProgressIsDrawnAtAHumanRateAndEndsFull) {
  struct Case {
    const char* what;
    double clock_speed;
    int drop_first_of;
    size_t resends;
  } cases[] = {
      {"frozen clock", 0.0, -1, 0},
      {"real clock, block 4 lost once", 1.0, 4, 1},
  };
  std::vector<unsigned char> image = pattern_image(10 * 512 + 100);  // 11 blocks
  for (const Case& c : cases) {
    DeviceScript script;
    script.drop_first_of = c.drop_first_of;
    TransferRun run = run_transfer(image, script, c.clock_speed);
    EXPECT_EQ(TransferComplete, run.result) << c.what;
    size_t captions = count_of(run.transcript, "caption 110 ");
    if (c.clock_speed == 0.0)
      EXPECT_EQ(2u, captions) << c.what;
    else
      EXPECT_LE(2u, captions) << c.what;
    EXPECT_NE(std::string::npos,
              run.transcript.find("caption 110 \"Uploading Firmware to "
                                  "ORVA@127.0.0.1 0/5220 Bytes\""))
        << c.what;
    EXPECT_EQ("Uploading Firmware to ORVA@127.0.0.1 5220/5220 Bytes",
              run.caption) << c.what;
    EXPECT_EQ(12, run.bar_pos) << c.what;
    EXPECT_EQ(1u, count_of(run.transcript, "\"Send block 1 (512)")) << c.what;
    EXPECT_EQ(1u, count_of(run.transcript, "\"Send block 11 (100)")) << c.what;
    EXPECT_EQ(2u, count_of(run.transcript, "\"Send block ")) << c.what;
    // A loaded machine may make the answer to the resend late too.
    if (c.resends)
      EXPECT_LE(c.resends, count_of(run.transcript, "ReSend block 4")) << c.what;
    else
      EXPECT_EQ(0u, count_of(run.transcript, "ReSend")) << c.what;
  }
}

// A device that goes quiet for 20 s (erasing flash, or waiting out its own
// timer) and then acknowledges again gets the whole image.
TEST(TftpTransfer, SilenceShorterThanThirtySecondsIsRiddenOut) {
  std::vector<unsigned char> image = pattern_image(8 * 512 + 100);
  DeviceScript script;
  script.stall_at = 3;
  script.stall_ms = 20000;
  TransferRun run = run_transfer(image, script, 4.0);
  EXPECT_EQ(TransferComplete, run.result) << run.transcript.substr(0, 3000);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  EXPECT_EQ(0u, count_of(run.transcript, "Timeout"));
}

// A device whose every answer takes half a second: the first packets are
// sent again while the round trip is unknown (an ACK of a packet sent twice
// measures nothing), then the wait follows the measured round trip and
// every later block goes out once.
TEST(TftpTransfer, SlowDeviceGetsEachBlockOnceTheRoundTripIsKnown) {
  std::vector<unsigned char> image = pattern_image(12 * 512 + 7);
  DeviceScript script;
  script.answer_delay_ms = 500;
  TransferRun run = run_transfer(image, script, 2.0);
  EXPECT_EQ(TransferComplete, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  std::vector<int> copies(14, 0);
  for (const std::string& p : run.received)
    if (opcode_of(p) == 3 && block_of(p) < copies.size()) ++copies[block_of(p)];
  for (unsigned block = 3; block <= 13; ++block)
    EXPECT_EQ(1, copies[block]) << "block " << block;
  EXPECT_LE(copies[1] + copies[2], 4);
}

// Every block sent, but the last ACK never comes: the device may have the
// whole image, so the give-up is told apart from an incomplete transfer.
TEST(TftpTransfer, SilenceAfterTheLastBlockIsToldApart) {
  std::vector<unsigned char> image = pattern_image(3 * 512 + 40);
  DeviceScript script;
  script.silent_at = 4;
  TransferRun run = run_transfer(image, script, 20.0);
  EXPECT_EQ(TransferAllSent, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  std::string block4 = be16(3) + be16(4) +
                       std::string(image.begin() + 3 * 512, image.end());
  expect_given_up_after_silence(run, block4, "last block");
  EXPECT_EQ(1u, count_of(run.transcript,
                         "Timeout for the last ack; every block sent"));
  EXPECT_EQ(0u, count_of(run.transcript, "upgrade failed"));
}

TEST(TftpTransfer, ErrorFromTheDeviceEndsTheTransferAtOnce) {
  struct Case {
    int error_at;
    size_t packets;  // the device got these, and nothing after its ERROR
    TransferResult result;
  } cases[] = {{0, 1, TransferIncomplete},
               {2, 3, TransferIncomplete},
               {3, 4, TransferIncomplete}};  // after the last block
  std::vector<unsigned char> image = pattern_image(1500);
  for (const Case& c : cases) {
    DeviceScript script;
    script.error_at = c.error_at;
    TransferRun run = run_transfer(image, script);
    EXPECT_EQ(c.result, run.result) << c.error_at;
    EXPECT_EQ(c.packets, run.received.size()) << c.error_at;
    for (const std::string& p : run.received)
      EXPECT_NE(5u, opcode_of(p)) << "an ERROR is never answered";
    EXPECT_EQ(1u, count_of(run.transcript,
                           "TFTP Rx Error 3: Disk full; upgrade failed"))
        << run.transcript;
    EXPECT_EQ(0u, count_of(run.transcript, "ReSend")) << c.error_at;
  }
}

// ---- the retransmission timer, played against a link ----------------------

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

// The verdict on each datagram, as a table: the session expects the ACK of
// block 2 from 127.0.0.1:2000.
TEST(TftpTransferVerdict, EachDatagramIsJudgedByItsSenderAndItsBytes) {
  static TftpSession session;
  memset(&session, 0, sizeof session);
  fill_tftp_session(&session, INVALID_SOCKET, 0, kLoopback, 69, kLoopback, 2000,
                    "/orva1.bin", 5000);
  session.block_counter = 2;
  const int kWhole = -2;
  struct Case {
    const char* what;
    std::string bytes;
    int length;  // kWhole: the bytes' length
    uint32_t address;
    uint16_t port;
    TransferVerdict verdict;
  } cases[] = {
      {"nothing waiting", "", -1, 0, 0, VerdictNothing},
      {"empty datagram", "", 0, kLoopback, 2000, VerdictNothing},
      {"receive error", "", -1, kLoopback, 2000, VerdictNothing},
      {"the ACK expected", ack(2), kWhole, kLoopback, 2000, VerdictAckAccepted},
      {"the ACK with bytes after it", ack(2) + "xyz", kWhole, kLoopback, 2000,
       VerdictAckAccepted},
      {"the ACK before", ack(1), kWhole, kLoopback, 2000, VerdictAckStale},
      {"an ACK ahead", ack(3), kWhole, kLoopback, 2000, VerdictAckStale},
      {"the ACK from another port", ack(2), kWhole, kLoopback, 2001,
       VerdictForeign},
      {"the ACK from another address", ack(2), kWhole, kLoopback + 1, 2000,
       VerdictForeign},
      {"an ERROR from another port", be16(5) + be16(1) + "x", kWhole, kLoopback,
       2001, VerdictForeign},
      {"one byte", std::string(1, '\0'), kWhole, kLoopback, 2000, VerdictOther},
      {"two-byte ACK", be16(4), kWhole, kLoopback, 2000, VerdictOther},
      {"three-byte ACK", be16(4) + std::string(1, '\0'), kWhole, kLoopback, 2000,
       VerdictOther},
      {"ERROR with code and text", be16(5) + be16(2) + std::string("no\0", 3),
       kWhole, kLoopback, 2000, VerdictError},
      {"ERROR with its code only", be16(5) + be16(0), kWhole, kLoopback, 2000,
       VerdictError},
      {"ERROR cut in its code", be16(5) + std::string(1, '\0'), kWhole, kLoopback,
       2000, VerdictOther},
      {"a repeated read request", read_request("/orva1.bin"), kWhole, kLoopback,
       2000, VerdictOther},
      {"DATA", be16(3) + be16(2) + "abc", kWhole, kLoopback, 2000, VerdictOther},
      {"OACK", be16(6) + std::string("tsize\0" "1\0", 8), kWhole, kLoopback, 2000,
       VerdictOther},
      {"opcode 0", be16(0) + be16(2), kWhole, kLoopback, 2000, VerdictOther},
  };
  for (const Case& c : cases) {
    int length = c.length == kWhole ? (int)c.bytes.size() : c.length;
    EXPECT_EQ(c.verdict,
              judge_transfer_datagram(&session,
                                      (const unsigned char*)c.bytes.data(),
                                      length, c.address, c.port))
        << c.what;
  }
  // The 16-bit number on the wire is compared with the whole counter.
  session.block_counter = 0x10002;
  EXPECT_EQ(VerdictAckStale,
            judge_transfer_datagram(&session,
                                    (const unsigned char*)ack(2).data(), 4,
                                    kLoopback, 2000));
}

TEST(TftpTransferVerdict, ErrorTextIsCutAndMadePrintable) {
  struct Case {
    std::string packet;
    size_t text_size;
    unsigned code;
    const char* text;
  } cases[] = {
      {be16(5) + be16(1) + std::string("File not found\0", 15), 64, 1,
       "File not found"},
      {be16(5) + be16(0) + "no terminating NUL", 64, 0, "no terminating NUL"},
      {be16(5) + be16(4) + std::string("a\r\nb\0after", 10), 64, 4, "a??b"},
      {be16(5) + be16(7) + "\xff\x01z", 64, 7, "??z"},
      {be16(5) + be16(2) + "long text", 5, 2, "long"},
      {be16(5) + be16(3), 64, 3, ""},
  };
  for (const Case& c : cases) {
    uint16_t code = 99;
    char text[64];
    memset(text, 'X', sizeof text);
    read_error_packet((const unsigned char*)c.packet.data(),
                      (int)c.packet.size(), &code, text, c.text_size);
    EXPECT_EQ(c.code, code) << c.text;
    EXPECT_STREQ(c.text, text);
  }
}

}  // namespace
