// Tests of the lock-step TFTP transfer driven in this process: every image
// size, the retransmission tick, the give-up after thirty silent ticks, and
// the ACKs it refuses. The device is played by a thread over loopback.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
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
#include "tftp/tftp.h"

namespace {

// ---- the transfer, driven in this process ---------------------------------

// How the played device behaves.
struct DeviceScript {
  int silent_at = -1;  // no answer from this block on (0: the OACK)
  int duplicates = 0;  // ACKs of the block before, per silent copy
  bool ack_from_other_port = false;  // the answer to the OACK, from a 2nd port
  bool short_ack = false;            // answers the silent block with "\0\4"
  int drop_first_of = -1;    // the first copy of this block goes unanswered
  bool error_first = false;  // an ERROR packet before ACK 0
};

struct TransferRun {
  bool complete = false;
  std::vector<std::string> received;  // everything the device got, in order
  std::string image;                  // the DATA payloads, block by block
  std::string caption;
  int bar_low = -1, bar_high = -1, bar_pos = -1;
  std::string transcript;
  uint16_t other_port = 0;
};

void play_device(SOCKET s, SOCKET other, uint32_t server, uint16_t server_port,
                 const DeviceScript& script, const std::atomic<bool>* stop,
                 TransferRun* run) {
  unsigned next_block = 1;
  unsigned last_block = 0xffffffff;
  int repeats = 0;
  bool dropped = false;
  // Bounded: the transfer gives up on its own; the count only guards this
  // loop against a server that never stops.
  for (int n = 0; n < 200000; ++n) {
    Datagram d;
    if (!receive(s, &d, 10)) {
      if (stop->load()) return;
      continue;
    }
    run->received.push_back(d.bytes);
    unsigned block = opcode_of(d.bytes) == 6 ? 0 : block_of(d.bytes);
    if (opcode_of(d.bytes) == 3 && block == next_block) {
      run->image += d.bytes.substr(4);
      ++next_block;
    }
    // More copies of one packet than any test expects: go quiet, so that
    // a server that never gives up is still ended by its own tick.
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
    if ((int)block == script.drop_first_of && !dropped) {
      dropped = true;
      continue;
    }
    if (block == 0 && script.error_first)
      send_to(s, be16(5) + be16(0) + std::string("busy\0", 5), server,
              server_port);
    send_to(s, ack(block), server, server_port);
  }
}

TransferRun run_transfer(const std::vector<unsigned char>& image,
                         const DeviceScript& script) {
  start_sockets();
  host_transcript_clear();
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
  run.complete = transfer_image(&session, image.data());
  stop = true;
  player.join();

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
    EXPECT_TRUE(run.complete) << c.what;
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

TEST(TftpTransfer, UnansweredOackIsResentAtEveryTickUntilTheThirtieth) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript silent;
  silent.silent_at = 0;
  TransferRun run = run_transfer(image, silent);
  EXPECT_FALSE(run.complete);
  EXPECT_EQ(30u, run.received.size());
  EXPECT_EQ(30u, copies_of(run, expected_oack("2000")));
  EXPECT_EQ(29u, count_of(run.transcript, "ReSend option ack"));
  EXPECT_EQ(1u, count_of(run.transcript, "Timeout for ack; upgrade failed"));
  EXPECT_EQ("Uploading Firmware To ORVA", run.caption);
}

TEST(TftpTransfer, UnansweredBlockIsResentAsItWas) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript script;
  script.silent_at = 2;
  TransferRun run = run_transfer(image, script);
  EXPECT_FALSE(run.complete);
  std::string block2 = be16(3) + be16(2) +
                       std::string(image.begin() + 512, image.begin() + 1024);
  // OACK, block 1, then block 2 thirty times.
  EXPECT_EQ(32u, run.received.size());
  EXPECT_EQ(30u, copies_of(run, block2));
  EXPECT_EQ(29u, count_of(run.transcript, "ReSend block 2"));
  EXPECT_EQ("Uploading Firmware to ORVA@127.0.0.1 512/2000 Bytes", run.caption);
}

TEST(TftpTransfer, DuplicateAcksNeitherResendNorHoldOffTheGiveUp) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript script;
  script.silent_at = 2;
  script.duplicates = 3;  // ACK 1 again, three times per copy of block 2
  TransferRun run = run_transfer(image, script);
  EXPECT_FALSE(run.complete);
  std::string block2 = be16(3) + be16(2) +
                       std::string(image.begin() + 512, image.begin() + 1024);
  EXPECT_EQ(32u, run.received.size());
  EXPECT_EQ(30u, copies_of(run, block2));
}

TEST(TftpTransfer, AckFromAnotherPortIsRefused) {
  std::vector<unsigned char> image = pattern_image(700);
  DeviceScript script;
  script.silent_at = 0;
  script.ack_from_other_port = true;
  TransferRun run = run_transfer(image, script);
  EXPECT_FALSE(run.complete);
  EXPECT_EQ(30u, copies_of(run, expected_oack("700")));
  EXPECT_EQ(30u, run.received.size()) << "a DATA block went out";
  char foreign[64];
  snprintf(foreign, sizeof foreign, "Unknown source request in session: %x:%u",
           kLoopback, run.other_port);
  EXPECT_EQ(30u, count_of(run.transcript, foreign)) << run.transcript;
}

TEST(TftpTransfer, TwoByteAckIsNotTakenForTheBlockJustSent) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript script;
  script.silent_at = 1;
  script.short_ack = true;
  TransferRun run = run_transfer(image, script);
  EXPECT_FALSE(run.complete);
  std::string block1 =
      be16(3) + be16(1) + std::string(image.begin(), image.begin() + 512);
  EXPECT_EQ(31u, run.received.size());
  EXPECT_EQ(30u, copies_of(run, block1));
}

TEST(TftpTransfer, LostAckIsMadeGoodByTheTick) {
  std::vector<unsigned char> image = pattern_image(5 * 512 + 17);
  DeviceScript script;
  script.drop_first_of = 3;
  TransferRun run = run_transfer(image, script);
  EXPECT_TRUE(run.complete);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  EXPECT_EQ(1u, count_of(run.transcript, "ReSend block 3"));
  EXPECT_EQ(1u + 6 + 1, run.received.size());
}

// The bar and the caption follow the ACKs at most every 100 ms of the
// clock, and always on the first and the last; the "Send block" trace
// holds the first block, the last one and every resend. Frozen, the clock
// lets only the first and the last ACK draw, and the tick that resends the
// lost block 4; racing, it lets every ACK draw.
TEST(TftpTransfer, ProgressIsDrawnAtAHumanRateAndEndsFull) {
  struct Case {
    const char* what;
    double clock_speed;
    size_t captions;  // caption changes of dialog 110
  } cases[] = {
      {"frozen clock", 0.0, 3},
      {"every ACK 100 ms or more apart", 1e7, 12},
  };
  std::vector<unsigned char> image = pattern_image(10 * 512 + 100);  // 11 blocks
  for (const Case& c : cases) {
    DeviceScript script;
    script.drop_first_of = 4;
    host_clock_set(0x10000, c.clock_speed);
    TransferRun run = run_transfer(image, script);
    host_clock_set(0, 1.0);
    EXPECT_TRUE(run.complete) << c.what;
    EXPECT_EQ(c.captions, count_of(run.transcript, "caption 110 ")) << c.what;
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
    EXPECT_EQ(1u, count_of(run.transcript, "ReSend block 4")) << c.what;
  }
}

TEST(TftpTransfer, ErrorFromTheDeviceDoesNotStopTheTransfer) {
  std::vector<unsigned char> image = pattern_image(1500);
  DeviceScript script;
  script.error_first = true;
  TransferRun run = run_transfer(image, script);
  EXPECT_TRUE(run.complete);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
}

}  // namespace
