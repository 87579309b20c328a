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
#include "app/flow.h"
#include "app/uploading_dialog.h"
#include "app/verification.h"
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
  int answer_delay_from = 0;     // ... from this block on (0: the OACK)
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
    if (script.answer_delay_ms && repeats == 0 &&
        (int)block >= script.answer_delay_from)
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
  // Shown as the run shows it, in the uploading dialog.
  UploadingDialog uploading;
  TransferProgress progress = uploading_progress(&uploading);
  session.progress = &progress;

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

  run.caption = host_window_caption(uploading.dialog);
  host_progress_state(uploading.dialog, IDC_PROGRESS, &run.bar_low,
                      &run.bar_high, &run.bar_pos);
  DestroyWindow(uploading.dialog);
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

// An unanswered packet is sent again after the start wait (1 s before any
// round trip is measured, then 100 ms, or three round trips where the
// transfer measured longer ones), then after half as long again, and so on
// up to 5.5 s between copies: from 100 ms, 14 copies in the 30 s before the
// give-up (a fixed 100 ms interval would send about 300), from 1 s 9, and
// the last gaps longer than the 5 s the OACK announces. The start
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

// The copies the device got of each DATA block, by number.
std::vector<int> data_copies(const TransferRun& run, unsigned blocks) {
  std::vector<int> copies(blocks + 1, 0);
  for (const std::string& p : run.received)
    if (opcode_of(p) == 3 && block_of(p) <= blocks) ++copies[block_of(p)];
  return copies;
}

// A device whose every answer takes half a second, within the first wait
// of 1 s: it gets the OACK once, its ACK is the first round trip, and
// every block goes out once.
TEST(TftpTransfer, SlowDeviceGetsOneOackAndEachBlockOnce) {
  std::vector<unsigned char> image = pattern_image(12 * 512 + 7);
  DeviceScript script;
  script.answer_delay_ms = 500;
  TransferRun run = run_transfer(image, script, 2.0);
  EXPECT_EQ(TransferComplete, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  EXPECT_EQ(1u, copies_of(run, expected_oack("6151")));
  std::vector<int> copies = data_copies(run, 13);
  for (unsigned block = 1; block <= 13; ++block)
    EXPECT_EQ(1, copies[block]) << "block " << block;
  EXPECT_EQ(0u, count_of(run.transcript, "ReSend"));
}

// A device that answers at once and then, from block 5 on, takes 300 ms
// over each block (it has begun writing its flash): the first blocks after
// the change go three times (at 0, 100 and 250 ms), then the transfer
// probes, learns the longer round trip, and the last blocks go once each.
// A loaded machine may shift an answer past a copy and so a probe by a
// block or two: the last eight blocks are the ones held to one copy.
TEST(TftpTransfer, RoundTripThatGrowsMidTransferIsLearned) {
  std::vector<unsigned char> image = pattern_image(19 * 512 + 30);  // 20 blocks
  DeviceScript script;
  script.answer_delay_ms = 300;
  script.answer_delay_from = 5;
  TransferRun run = run_transfer(image, script);
  EXPECT_EQ(TransferComplete, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  std::vector<int> copies = data_copies(run, 20);
  for (unsigned block = 1; block < 5; ++block)
    EXPECT_EQ(1, copies[block]) << "block " << block;
  EXPECT_LT(1, copies[5]) << "the round trip grew past the start wait";
  for (unsigned block = 13; block <= 20; ++block)
    EXPECT_EQ(1, copies[block]) << "block " << block;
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
                           "TFTP Rx Error 3: Disk full; upgrade failed (at block "))
        << run.transcript;
    EXPECT_EQ(0u, count_of(run.transcript, "ReSend")) << c.error_at;
  }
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
