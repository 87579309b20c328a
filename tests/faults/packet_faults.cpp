// Packet faults for a network namespace whose kernel has no netem: an
// iptables NFQUEUE rule hands every UDP packet leaving a process of the namespace
// to this program through NFQUEUE (tests/faults/netfaults.py sets the rule
// up), and it drops, holds or duplicates each one as told, from a seeded
// generator, so that a run can be repeated. Copies are sent again through a
// raw socket with a mark that the rule lets pass.
//
//   packet_faults --queue N --summary FILE [--seed S] [--only any|ack|data]
//                 [--block N]
//                 [--loss PERCENT] [--delay MS] [--duplicate PERCENT]
//                 [--copies N] [--reorder PERCENT:MS] [--jitter MIN:MAX]
//                 [--blackout AFTER:MS] [--hold-one AFTER:MS]
//                 [--freeze AFTER:MS] [--slow-from BLOCK:MS]
//
// A duplicated packet gets --copies extra copies (1 unless told), 0.2 ms
// apart; --reorder holds that share of packets MS milliseconds longer, so
// that later ones overtake them; --jitter holds every chosen packet a time
// drawn anew for each, evenly from MIN to MAX milliseconds (a link whose
// delay varies: a packet may overtake one sent before it). --only picks
// the TFTP packets the faults apply to (by opcode); the others pass
// untouched. --blackout drops every chosen packet for MS milliseconds
// from the AFTER-th one on (a link that goes dark); --hold-one delays only
// the AFTER-th one by MS (one late packet, overtaken by later ones);
// --freeze holds every chosen packet from the AFTER-th one on until MS
// have passed, then lets them go in order (a link that pauses without
// losing anything); --slow-from holds every chosen packet MS milliseconds
// longer from the first chosen DATA or ACK numbered BLOCK on (a round trip
// that grows mid-transfer and stays so). --block N narrows the chosen
// packets to the DATA and ACK packets numbered N. On SIGTERM or SIGINT
// every held packet is let go and FILE gets one line of counts, among them
// the OACKs, the DATA packets and distinct DATA blocks seen (each sent
// packet passes the rule once, before any fault), and with --slow-from the
// same two for the DATA numbered BLOCK or more.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace {

// The mark of our own copies; the rule accepts them without queueing.
const uint32_t kCopyMark = 0x4f5;
enum { kMaxHeld = 8192, kMaxPacket = 2048, kMaxCopies = 8 };
enum Only { OnlyAny, OnlyAck, OnlyData };

struct Settings {
  unsigned queue = 0;
  uint64_t seed = 1;
  Only only = OnlyAny;
  long block = -1;  // -1: any block
  double loss = 0, duplicate = 0, reorder = 0;
  unsigned delay_ms = 0, copies = 1, reorder_ms = 0;
  unsigned long blackout_after = 0, blackout_ms = 0;
  unsigned long hold_one_after = 0, hold_one_ms = 0;
  unsigned long freeze_after = 0, freeze_ms = 0;
  unsigned long jitter_min_ms = 0, jitter_max_ms = 0;
  long slow_from_block = -1;  // -1: no --slow-from
  unsigned long slow_ms = 0;
  const char* summary = nullptr;
};

// A packet waiting for its time: either a queued one awaiting its verdict
// (id) or a copy to send through the raw socket (bytes).
struct Held {
  bool used;
  bool is_copy;
  uint32_t id;
  uint64_t release_us;
  uint32_t length;
  unsigned char bytes[kMaxPacket];
};

struct Counts {
  unsigned long seen, chosen, dropped, held, copies, data, acks, oacks;
  unsigned char data_block_seen[65536 / 8];
  unsigned long data_blocks;
  unsigned long data_from, data_blocks_from;  // numbered --slow-from or more
};

Settings settings;
Counts counts;
Held* held;  // kMaxHeld records
uint64_t random_state;
uint64_t blackout_end_us;
uint64_t freeze_end_us;
uint64_t freeze_order;  // keeps frozen packets in their order
bool slowed;            // --slow-from's block has been seen
struct nfq_q_handle* queue_handle;
int raw_socket = -1;
volatile sig_atomic_t stopping = 0;

uint64_t now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

// splitmix64: small, seeded, the same sequence on every machine.
uint64_t next_random(void) {
  uint64_t z = (random_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A whole number of microseconds from low to high, both included.
uint64_t random_between(uint64_t low, uint64_t high) {
  return low + next_random() % (high - low + 1);
}

bool chance(double percent) {
  if (percent <= 0) return false;
  return (double)(next_random() >> 11) * (1.0 / 9007199254740992.0) * 100.0 <
         percent;
}

// The TFTP opcode of an IPv4 UDP packet, or -1; the block number of a
// DATA or ACK goes to *block.
int tftp_opcode(const unsigned char* packet, uint32_t length, unsigned* block) {
  if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != 17) return -1;
  uint32_t header = (uint32_t)(packet[0] & 0x0f) * 4;
  if (length < header + 8 + 2) return -1;
  const unsigned char* tftp = packet + header + 8;
  uint32_t tftp_length = length - header - 8;
  int opcode = tftp[0] * 256 + tftp[1];
  *block = tftp_length >= 4 ? (unsigned)(tftp[2] * 256 + tftp[3]) : 0;
  return opcode;
}

Held* free_slot(void) {
  for (int i = 0; i < kMaxHeld; ++i)
    if (!held[i].used) return &held[i];
  return nullptr;
}

void accept_packet(uint32_t id) {
  nfq_set_verdict(queue_handle, id, NF_ACCEPT, 0, nullptr);
}

void send_copy(const unsigned char* bytes, uint32_t length) {
  if (length < 20) return;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr, bytes + 16, 4);
  if (sendto(raw_socket, bytes, length, 0, (struct sockaddr*)&to, sizeof to) >
      0)
    counts.copies++;
}

// Holds the verdict (or a copy) until `release_us`; with no room left it
// is let go at once.
void hold(bool is_copy, uint32_t id, const unsigned char* bytes,
          uint32_t length, uint64_t release_us) {
  Held* slot = free_slot();
  if (!slot || length > kMaxPacket) {
    if (is_copy)
      send_copy(bytes, length);
    else
      accept_packet(id);
    return;
  }
  slot->used = true;
  slot->is_copy = is_copy;
  slot->id = id;
  slot->release_us = release_us;
  slot->length = length;
  if (is_copy) memcpy(slot->bytes, bytes, length);
}

// Lets the due packets go, earliest release first.
void release_due(uint64_t now, bool everything) {
  for (;;) {
    Held* first = nullptr;
    for (int i = 0; i < kMaxHeld; ++i) {
      Held* slot = &held[i];
      if (!slot->used || (!everything && slot->release_us > now)) continue;
      if (!first || slot->release_us < first->release_us) first = slot;
    }
    if (!first) return;
    first->used = false;
    if (first->is_copy)
      send_copy(first->bytes, first->length);
    else
      accept_packet(first->id);
  }
}

int next_wait_ms(uint64_t now) {
  uint64_t soonest = UINT64_MAX;
  for (int i = 0; i < kMaxHeld; ++i)
    if (held[i].used && held[i].release_us < soonest)
      soonest = held[i].release_us;
  if (soonest == UINT64_MAX) return 200;
  if (soonest <= now) return 0;
  uint64_t wait = (soonest - now + 999) / 1000;
  return wait > 200 ? 200 : (int)wait;
}

bool is_chosen(int opcode, unsigned block) {
  if (settings.block >= 0 &&
      ((opcode != 3 && opcode != 4) || (long)block != settings.block))
    return false;
  if (settings.only == OnlyAck) return opcode == 4;
  if (settings.only == OnlyData) return opcode == 3;
  return true;
}

// One packet from the queue: count it, then drop, hold or pass it.
void decide(uint32_t id, const unsigned char* bytes, uint32_t length) {
  uint64_t now = now_us();
  counts.seen++;
  unsigned block = 0;
  int opcode = tftp_opcode(bytes, length, &block);
  if (opcode == 3) {
    counts.data++;
    bool from = settings.slow_from_block >= 0 &&
                (long)block >= settings.slow_from_block;
    counts.data_from += from;
    unsigned char bit = (unsigned char)(1u << (block & 7));
    if (!(counts.data_block_seen[block >> 3] & bit)) {
      counts.data_block_seen[block >> 3] |= bit;
      counts.data_blocks++;
      counts.data_blocks_from += from;
    }
  } else if (opcode == 4) {
    counts.acks++;
  } else if (opcode == 6) {
    counts.oacks++;
  }
  if (!is_chosen(opcode, block)) {
    accept_packet(id);
    return;
  }
  unsigned long number = ++counts.chosen;
  if (settings.blackout_ms && number == settings.blackout_after)
    blackout_end_us = now + settings.blackout_ms * 1000u;
  if (now < blackout_end_us || chance(settings.loss)) {
    counts.dropped++;
    nfq_set_verdict(queue_handle, id, NF_DROP, 0, nullptr);
    return;
  }
  if (settings.freeze_ms && number == settings.freeze_after)
    freeze_end_us = now + settings.freeze_ms * 1000u;
  if (now < freeze_end_us) {
    counts.held++;
    hold(false, id, bytes, length, freeze_end_us + ++freeze_order);
    return;
  }
  uint64_t delay_us = (uint64_t)settings.delay_ms * 1000u;
  if (settings.jitter_max_ms)
    delay_us += random_between(settings.jitter_min_ms * 1000u,
                               settings.jitter_max_ms * 1000u);
  if (settings.slow_from_block >= 0 && (opcode == 3 || opcode == 4) &&
      (long)block == settings.slow_from_block)
    slowed = true;
  if (slowed) delay_us += settings.slow_ms * 1000u;
  if (settings.hold_one_ms && number == settings.hold_one_after)
    delay_us += settings.hold_one_ms * 1000u;
  if (chance(settings.reorder)) delay_us += settings.reorder_ms * 1000u;
  if (chance(settings.duplicate)) {
    for (unsigned c = 1; c < settings.copies + 1 && c <= kMaxCopies; ++c)
      hold(true, 0, bytes, length, now + delay_us + c * 200u);
  }
  if (delay_us) {
    counts.held++;
    hold(false, id, bytes, length, now + delay_us);
  } else {
    accept_packet(id);
  }
}

int on_packet(struct nfq_q_handle*, struct nfgenmsg*, struct nfq_data* data,
              void*) {
  struct nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (!header) return 0;
  uint32_t id = ntohl(header->packet_id);
  unsigned char* payload = nullptr;
  int length = nfq_get_payload(data, &payload);
  if (length < 0) {
    accept_packet(id);
    return 0;
  }
  decide(id, payload, (uint32_t)length);
  return 0;
}

void write_summary(void) {
  if (!settings.summary) return;
  FILE* f = fopen(settings.summary, "w");
  if (!f) return;
  fprintf(f,
          "{\"seen\": %lu, \"chosen\": %lu, \"dropped\": %lu, \"held\": %lu, "
          "\"copies\": %lu, \"data\": %lu, \"data_blocks\": %lu, "
          "\"acks\": %lu, \"oacks\": %lu, \"data_from\": %lu, "
          "\"data_blocks_from\": %lu}\n",
          counts.seen, counts.chosen, counts.dropped, counts.held,
          counts.copies, counts.data, counts.data_blocks, counts.acks,
          counts.oacks, counts.data_from, counts.data_blocks_from);
  fclose(f);
}

void on_signal(int) { stopping = 1; }

bool parse_unsigned(const char* text, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (errno || end == text || *end) return false;
  *out = value;
  return true;
}

bool parse_percent(const char* text, double* out) {
  char* end = nullptr;
  double value = strtod(text, &end);
  if (end == text || *end || value < 0 || value > 100) return false;
  *out = value;
  return true;
}

// "A:B" into two numbers.
bool parse_pair(const char* text, unsigned long* a, unsigned long* b) {
  char first[32];
  const char* colon = strchr(text, ':');
  if (!colon || (size_t)(colon - text) >= sizeof first) return false;
  memcpy(first, text, (size_t)(colon - text));
  first[colon - text] = '\0';
  return parse_unsigned(first, a) && parse_unsigned(colon + 1, b);
}

bool parse_arguments(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const char* value = argv[i + 1];
    unsigned long number = 0, other = 0;
    bool ok = true;
    if (!strcmp(name, "--queue")) {
      ok = parse_unsigned(value, &number) && number < 65536;
      settings.queue = (unsigned)number;
    } else if (!strcmp(name, "--seed")) {
      ok = parse_unsigned(value, &number);
      settings.seed = number;
    } else if (!strcmp(name, "--block")) {
      ok = parse_unsigned(value, &number) && number < 65536;
      settings.block = (long)number;
    } else if (!strcmp(name, "--summary")) {
      settings.summary = value;
    } else if (!strcmp(name, "--only")) {
      if (!strcmp(value, "any"))
        settings.only = OnlyAny;
      else if (!strcmp(value, "ack"))
        settings.only = OnlyAck;
      else if (!strcmp(value, "data"))
        settings.only = OnlyData;
      else
        ok = false;
    } else if (!strcmp(name, "--loss")) {
      ok = parse_percent(value, &settings.loss);
    } else if (!strcmp(name, "--duplicate")) {
      ok = parse_percent(value, &settings.duplicate);
    } else if (!strcmp(name, "--copies")) {
      ok = parse_unsigned(value, &number) && number >= 1 &&
           number <= kMaxCopies;
      settings.copies = (unsigned)number;
    } else if (!strcmp(name, "--delay")) {
      ok = parse_unsigned(value, &number) && number <= 60000;
      settings.delay_ms = (unsigned)number;
    } else if (!strcmp(name, "--reorder")) {
      char percent[32];
      const char* colon = strchr(value, ':');
      ok = colon && (size_t)(colon - value) < sizeof percent;
      if (ok) {
        memcpy(percent, value, (size_t)(colon - value));
        percent[colon - value] = '\0';
        ok = parse_percent(percent, &settings.reorder) &&
             parse_unsigned(colon + 1, &number) && number <= 60000;
        settings.reorder_ms = (unsigned)number;
      }
    } else if (!strcmp(name, "--blackout")) {
      ok = parse_pair(value, &number, &other) && number >= 1;
      settings.blackout_after = number;
      settings.blackout_ms = other;
    } else if (!strcmp(name, "--freeze")) {
      ok = parse_pair(value, &number, &other) && number >= 1;
      settings.freeze_after = number;
      settings.freeze_ms = other;
    } else if (!strcmp(name, "--jitter")) {
      ok = parse_pair(value, &number, &other) && number <= other &&
           other <= 60000;
      settings.jitter_min_ms = number;
      settings.jitter_max_ms = other;
    } else if (!strcmp(name, "--slow-from")) {
      ok = parse_pair(value, &number, &other) && number < 65536 &&
           other <= 60000;
      settings.slow_from_block = (long)number;
      settings.slow_ms = other;
    } else if (!strcmp(name, "--hold-one")) {
      ok = parse_pair(value, &number, &other) && number >= 1;
      settings.hold_one_after = number;
      settings.hold_one_ms = other;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "packet_faults: bad %s %s\n", name, value);
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_arguments(argc, argv)) {
    fprintf(stderr,
            "usage: packet_faults --queue N --summary FILE [--seed S] "
            "[--only any|ack|data] [--block N] [--loss P] [--delay MS] [--duplicate P] "
            "[--copies N] [--reorder P:MS] [--jitter MIN:MAX] "
            "[--blackout AFTER:MS] [--hold-one AFTER:MS] [--freeze AFTER:MS] "
            "[--slow-from BLOCK:MS]\n");
    return 2;
  }
  random_state = settings.seed;
  held = (Held*)calloc(kMaxHeld, sizeof(Held));
  raw_socket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (!held || raw_socket < 0 ||
      setsockopt(raw_socket, SOL_SOCKET, SO_MARK, &kCopyMark,
                 sizeof kCopyMark) != 0) {
    perror("packet_faults: raw socket");
    return 1;
  }
  struct nfq_handle* handle = nfq_open();
  if (!handle) {
    perror("packet_faults: nfq_open");
    return 1;
  }
  queue_handle = nfq_create_queue(handle, (uint16_t)settings.queue, on_packet,
                                  nullptr);
  if (!queue_handle ||
      nfq_set_mode(queue_handle, NFQNL_COPY_PACKET, kMaxPacket) < 0) {
    perror("packet_faults: queue");
    return 1;
  }
  nfq_set_queue_maxlen(queue_handle, kMaxHeld);
  int fd = nfq_fd(handle);
  int one = 1;
  // Under a burst the kernel may drop netlink messages; keep going.
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  printf("ready\n");
  fflush(stdout);

  static char buffer[65536];
  while (!stopping) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, next_wait_ms(now_us()));
    if (ready > 0) {
      ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) nfq_handle_packet(handle, buffer, (int)got);
    }
    release_due(now_us(), false);
  }
  release_due(now_us(), true);
  write_summary();
  nfq_destroy_queue(queue_handle);
  nfq_close(handle);
  return 0;
}
