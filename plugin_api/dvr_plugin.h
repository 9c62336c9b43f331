/*
 * dvr_plugin.h - the binary interface between the core and its plugins.
 *
 * This is the only header a plugin needs. It is plain C (C99 or later) and
 * compiles unchanged as C++. A plugin is a shared library named "<name>.so" in
 * the directory "plugins" or "protected-plugins" beside the core executable.
 * It exports some of these eight functions with C linkage, all of the type
 * DvrEntryPoint:
 *
 *     Load  Unload  Open  Close  Read  Write  Seek  IOCTL
 *
 * Only Load is required. Each takes a pointer to an input record that the
 * core prepared (read it, do not keep it) and a pointer to an output record
 * that the core filled with its size, its version and zeros; the result is 0
 * for success, anything else is a failure code of the plugin's choosing.
 *
 * Every record begins with a 32-bit size and a 32-bit version. All fields are
 * little-endian. The offsets documented below are those of the 32-bit target
 * (armhf, pointers 4 bytes wide). On a 64-bit build the records keep their
 * field order and fixed-width fields; only pointers become 8 bytes wide and
 * naturally aligned, so everything behind the first pointer moves back. The
 * 64-bit offsets (x86_64 and arm64, both LP64) are given in square brackets
 * where they differ. The size field that the core fills always carries
 * sizeof() of the record in the build at hand. Static asserts at the end of
 * this file hold both layouts.
 *
 * Calling order over a plugin's life (threads in parentheses):
 *   1. Load (main). If wantsWorkerThread: IOCTL code 1 on a worker thread that
 *      the core starts at once and joins only at shutdown.
 *   2. Open mode 0 (main), once every plugin is loaded.
 *   3. If servesReads: Read on a reader thread of its own.
 *   4. While running: Write (main, the dispatch loop), IOCTL code 2 (main),
 *      IOCTL code 4 (I/O thread), Read on request threads (one per request).
 *   5. Close (main). Make the worker's IOCTL and every Read return now.
 *      IOCTL code 4 may still come after Close.
 *   6. The reader, then the worker thread are joined, and a running IOCTL
 *      code 4 or request Read is waited for; Unload (main); dlclose.
 * Several of these may run at once on different threads: a plugin does its
 * own locking. The plugin may call its eventCallback from any thread, also
 * from inside any of its entry points.
 *
 * A plugin may send from Load on. Events sent before the dispatch loop runs
 * (from Load, Open or an early worker) wait in the queue and are delivered
 * once every plugin is loaded and open, in the order sent. A read request is
 * different: it is served at once, by the plugins in the table when it is
 * sent, so one started from Load reaches only the plugins loaded before this
 * one (and they have not been opened yet).
 */
#ifndef DVR_PLUGIN_H
#define DVR_PLUGIN_H
/* The tables and aligned comments below are laid out by hand. */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Event classes (_EventParmsIn.eventType). The nine subscribable classes each
 * have one subscription mask in _LoadParmsOut.eventMasks, in this order.
 */
#define DVR_EVENT_VIDEO 0x1u      /* video; with DVR_FLAG_FRAME a video frame */
#define DVR_EVENT_AUDIO 0x2u      /* audio; with DVR_FLAG_FRAME an audio frame */
#define DVR_EVENT_CLASS_4 0x4u    /* memory status documents among others */
#define DVR_EVENT_CLASS_8 0x8u
#define DVR_EVENT_CLASS_10 0x10u
#define DVR_EVENT_CLASS_20 0x20u  /* its mask is also the first closing key */
#define DVR_EVENT_LOG 0x40u       /* level query (flag 0x1) or message (0x2) */
#define DVR_EVENT_CLASS_80 0x80u
#define DVR_EVENT_CLASS_400 0x400u
#define DVR_EVENT_CONFIG 0x100u   /* data: an XML configuration delta (text) */
#define DVR_EVENT_RELEASE 0x200u  /* exact value: give up a hold on data */
#define DVR_EVENT_CANCEL 0x1000u  /* exact value, providerID 0: cancel request */
#define DVR_EVENT_TO_PARENT 0x2000u /* exact value: data (malloc'd, handed over)
                                       is sent to the parent as one packet */
#define DVR_SUBSCRIBABLE_CLASSES 9

/* A release (eventType exactly DVR_EVENT_RELEASE) gives up the hold a plugin
 * took by setting keep in _WriteParmsOut or (IOCTL code 2) _IoctlParmsOut:
 *     data        the payload pointer exactly as delivered (_WriteParmsIn.data,
 *                 _IoctlParmsIn.data), not a copy or an offset into it
 *     providerID  the keeper's own ID (not the sender's); a release in the
 *                 core's name (DVR_ID_CORE) gives back nothing
 * len, flags and every other field are ignored. The core writes no result
 * for a release: a wrong pointer or ID fails silently, the payload stays
 * held, and it shows up only in the leak report when the core ends
 * ("address ... leaked by plugins [...]"). Release each kept payload once. */

/* Bits of _EventParmsIn.flags with a meaning of their own. */
#define DVR_FLAG_LEVEL_QUERY 0x1u       /* with DVR_EVENT_LOG */
#define DVR_FLAG_LOG_MESSAGE 0x2u       /* with DVR_EVENT_LOG */
#define DVR_FLAG_FRAME 0x1000000u       /* with video or audio: a media frame */
#define DVR_CORE_LOG_FLAGS 0x1000002u   /* flags of the core's own messages */

/* Subscription masks (_LoadParmsOut.eventMasks). The dispatch loop hands a
 * plugin an event of a class it subscribed to when every bit of
 *     m = ((flags << 1) & 0xFE000000) | (flags & 0x00FFFFFF)
 * is set in the plugin's mask for that class: flag bits 24..30 move up one
 * place (so the frame flag 0x1000000 is subscribed as 0x2000000), bit 31 is
 * dropped, bits 0..23 stay where they are. DVR_MASK(flags) is that m: the
 * mask that takes events with these flag bits and any subset of them. A
 * mask of 0 takes only events whose flags give m = 0 (flags 0, or only bit
 * 31); DVR_MASK_ALL takes every event of the class.
 *
 * Build each mask from the flags of the events wanted (OR several together):
 *     out->eventMasks[0] = DVR_MASK_MEDIA_FRAMES;   class 0x1: video frames
 *     out->eventMasks[6] = DVR_MASK_LOG_MESSAGES;   class 0x40: log messages
 * Writing the flag itself, eventMasks[0] = DVR_FLAG_FRAME (0x1000000), is the
 * usual mistake: m never has bit 24, so that mask takes no frame at all.
 * Only a plugin that sets acceptsWrites gets events through Write, its own
 * events included; the masks of one that serves reads also select its read
 * requests (DVR_REQUEST_MASK below). An event sent with flags 0 has m = 0,
 * which is within every mask: each plugin that accepts writes gets it if its
 * eventType has one of the nine class bits, whatever its masks. Configuration
 * events (DVR_EVENT_CONFIG) ignore the masks: every plugin but the sender
 * gets them through IOCTL code 2. */
#define DVR_MASK(flags) \
  ((((uint32_t)(flags) << 1) & 0xFE000000u) | ((uint32_t)(flags) & 0x00FFFFFFu))
#define DVR_MASK_ALL 0xFFFFFFFFu
#define DVR_MASK_MEDIA_FRAMES DVR_MASK(DVR_FLAG_FRAME)     /* 0x2000000: classes 0x1, 0x2 */
#define DVR_MASK_LOG_MESSAGES DVR_MASK(DVR_CORE_LOG_FLAGS) /* 0x2000002: the core's messages
                                                              and plugins' (flags 0x2), class 0x40 */
/* Read requests (providerID 0) match with the other shift: flag bits 24..31
 * move down one place. DVR_REQUEST_MASK(flags) is the mask a serving plugin
 * needs for a request with these flags. */
#define DVR_REQUEST_MASK(flags) \
  ((((uint32_t)(flags) >> 1) & 0x7F800000u) | ((uint32_t)(flags) & 0x00FFFFFFu))

/* _EventParmsOut.result. A level query answers the threshold (-1 to 100). */
#define DVR_RESULT_ACCEPTED 0
#define DVR_RESULT_REFUSED 1        /* stopping, no parent, request refused */
#define DVR_RESULT_NO_KEY_FRAME 3   /* video dropped: waiting for a key frame */
#define DVR_RESULT_KEY_FRAME_GAP 4  /* video dropped: > 765 since key frame */
#define DVR_RESULT_THROTTLED 5      /* media dropped: memory is low */
#define DVR_RESULT_NO_MEMORY (-1)   /* no memory for the payload copy */
/* What to do with each result (the event was not queued unless it is 0):
 *   0   queued. The payload was copied; the plugin keeps its own buffer.
 *   1   refused. Once the stop has begun every event is refused: results of
 *       1 come before Close, so a worker may stop sending and wait for Close.
 *       Also: a packet for the parent while no link is up, one without data
 *       (len 0), one that would leave more than 4 MiB waiting for a parent
 *       that does not read, and an event of a read request that was
 *       cancelled or not sent from its request thread.
 *   3   video frame dropped: no key frame yet from this provider (also after
 *       throttling ended). Send a key frame (keyFrame 1) next.
 *   4   video frame dropped: more than 765 frames since the last key frame.
 *       The window is counted per providerID, so every camera (every ID)
 *       needs its own key frames. Send a key frame next.
 *   5   media frame (video or audio) dropped: memory is low. Keep sending;
 *       video resumes at the next key frame.
 *   -1  no memory for the copy (or for a read request's thread); drop it or
 *       try later.
 * The callback itself always returns 0: the outcome is only in result. */

/* What the core reports for an entry point a library does not export. */
#define DVR_ENTRY_MISSING (-100)
#define DVR_ENTRY_REQUIRED_MISSING (-101)

/* IOCTL codes (_IoctlParmsIn.code). */
#define DVR_IOCTL_WORKER 1u        /* the whole life of the plugin's worker */
#define DVR_IOCTL_CONFIG 2u        /* a configuration delta (dispatch loop) */
#define DVR_IOCTL_PARENT_PACKET 4u /* a packet from the parent (I/O thread) */

/* Provider identities. Bits 16..27 of an ID are its level index; bits 24..27
 * must be clear for a plugin. 0 in providerID marks a read request.
 *
 * The rules in full:
 *   - bits 0..15 are the plugin's own: the core reads them only when it
 *     compares whole IDs;
 *   - bits 24..27 must be clear, or the host rejects the library ("exceeds
 *     the log level array size");
 *   - IDs that differ only in bits 0..15 share one level index, and with it
 *     one log threshold, one default log level and one parent-packet target
 *     (the first of them in table order gets the packets); index 0 is the
 *     core's own; index 255 has no entry (no threshold);
 *   - three exact IDs have a fixed meaning: 0x00060000 is placed first in the
 *     table (it gets every event first), 0x00080000 is taken out first at
 *     shutdown (closed and unloaded before all others), and the library of
 *     0x00470000 is never dlclose'd. An ID that only shares their index, such
 *     as 0x00080001, has none of these meanings;
 *   - 0x80000000 is the core's; every ID must be unique: a library whose ID
 *     is taken already (by the core or a plugin loaded earlier) is rejected;
 *   - an event's providerID is the sender's ID, and a release's the keeper's:
 *     never 0 (that starts a read request) unless a read request is meant. */
#define DVR_ID_CORE 0x80000000u
#define DVR_ID_PLACED_FIRST 0x00060000u    /* stands first in the table */
#define DVR_ID_REMOVED_FIRST 0x00080000u   /* taken down first at shutdown */
#define DVR_ID_NEVER_CLOSED 0x00470000u    /* its library is never dlclose'd */
#define DVR_LEVEL_INDEX(id) ((((uint32_t)(id)) >> 16) & 0xFFFu)
#define DVR_LEVEL_TABLE_SIZE 255           /* level indexes 0..254 */

/* Log levels used by the core; console bands are level / 25.
 *
 * Sending a log line:
 *   1. Ask the threshold first: eventType DVR_EVENT_LOG, flags
 *      DVR_FLAG_LEVEL_QUERY, providerID your ID; the answer is in result: -1
 *      (DVR_LOG_NONE, no threshold set) or 0..100. Nothing is queued.
 *   2. Format the text only if the line passes: threshold -1, or level >=
 *      threshold.
 *   3. Send eventType DVR_EVENT_LOG, flags DVR_FLAG_LOG_MESSAGE, logLevel
 *      0..100, data the text, len = strlen(text) + 1: len counts the
 *      terminating NUL. Without a threshold a level-0 line is printed but not
 *      delivered to subscribers.
 * _LoadParmsOut.defaultLogLevel proposes a threshold for the plugin's level
 * index, recorded unless core.xml sets one: 0 there means "none" (nothing is
 * recorded), not "level 0"; -1..100 other than 0 are recorded (for level
 * indexes 0..254). In the threshold table itself -1 means "none set". */
#define DVR_LOG_DIAGNOSTIC 0
#define DVR_LOG_STATUS 25
#define DVR_LOG_WARNING 50
#define DVR_LOG_ERROR 75
#define DVR_LOG_CRITICAL 100
#define DVR_LOG_NONE (-1) /* threshold: none set */

/* ---------------------------------------------------------------------------
 * _EventParmsIn (184 bytes [192]): one event, sent with the eventCallback.
 *
 *   off  [64] width field       meaning
 *   0         u32   size        184 [192]; the core always reads the whole record
 *   4         u32   version     1
 *   8         u32   len         bytes at data
 *   12   [16] ptr   data        payload or NULL; the core copies it
 *   16   [24] u32   providerID  sender's ID; 0 marks a read request
 *   20   [28] u32   requestID   read request this event belongs to, or 0
 *   24   [32] u32   eventType   DVR_EVENT_* (class bits or exact values)
 *   28   [36] u32   flags       sub-type bits matched against the masks
 *   32   [40] 8     -           event-specific, carried through unchanged
 *   40   [48] i32   logLevel    level of a log message (0..100)
 *   44   [52] 6     -           event-specific, carried through unchanged
 *   50   [58] u8    keyFrame    1 marks a video key frame
 *   51   [59] 133   -           event-specific, carried through unchanged
 */
typedef struct _EventParmsIn {
  uint32_t size;
  uint32_t version;
  uint32_t len;
  void* data;
  uint32_t providerID;
  uint32_t requestID;
  uint32_t eventType;
  uint32_t flags;
  uint8_t extra0[8];
  int32_t logLevel;
  uint8_t extra1[6];
  uint8_t keyFrame;
  uint8_t extra2[133];
} _EventParmsIn;

/* _EventParmsOut (12 bytes): set result to 0 before the call.
 *   0 u32 size 12 | 4 u32 version 1 | 8 i32 result (DVR_RESULT_* or a level)
 * The caller (the plugin) sets size 12, version 1 and result 0, best with
 * DVR_INIT_RECORD(out, 1) from dvr_records.h; the core writes result (not for
 * a release). The callback's return value is always 0: read result. */
typedef struct _EventParmsOut {
  uint32_t size;
  uint32_t version;
  int32_t result;
} _EventParmsOut;

/* ---------------------------------------------------------------------------
 * Entry points and the event callback.
 */
typedef int (*DvrEntryPoint)(void* in, void* out);
typedef int (*DvrEventCallback)(_EventParmsIn* in, _EventParmsOut* out);

/* _LoadParmsIn (24 bytes [32]), input of Load.
 *   0        u32 size           24 [32]
 *   4        u32 version        4
 *   8        ptr core           opaque; NULL for the shutdown's log instance
 *   12  [16] ptr eventCallback  how the plugin sends events, from any thread
 *   16  [24] 8   reserved       0
 */
typedef struct _LoadParmsIn {
  uint32_t size;
  uint32_t version;
  void* core;
  DvrEventCallback eventCallback;
  uint8_t reserved[8];
} _LoadParmsIn;

/* _LoadParmsOut (68 bytes), output of Load; the plugin fills it in.
 *   0  u32     size              68
 *   4  u32     version           2
 *   8  u32     ID                the plugin's identity (see DVR_ID_*)
 *   12 9 x u32 eventMasks        one mask per class 0x1,0x2,0x4,0x8,0x10,0x20,
 *                                0x40,0x80,0x400. An event of a set class is
 *                                delivered if every bit of m is in the mask,
 *                                m = ((flags << 1) & 0xFE000000) |
 *                                    (flags & 0x00FFFFFF)
 *   48 u32     -                 not read
 *   52 u8      wantsWorkerThread give me a worker thread (IOCTL code 1)
 *   53 u8      -                 not read
 *   54 u8      servesReads       give me a reader thread and read requests
 *   55 u8      acceptsWrites     deliver my subscribed events through Write
 *   56 u32     -                 not read
 *   60 i32     error             not 0: Load failed
 *   64 i32     defaultLogLevel   -1..100; 0 for none
 */
typedef struct _LoadParmsOut {
  uint32_t size;
  uint32_t version;
  uint32_t ID;
  uint32_t eventMasks[DVR_SUBSCRIBABLE_CLASSES];
  uint32_t unused48;
  uint8_t wantsWorkerThread;
  uint8_t unused53;
  uint8_t servesReads;
  uint8_t acceptsWrites;
  uint32_t unused56;
  int32_t error;
  int32_t defaultLogLevel;
} _LoadParmsOut;

/* _OpenParmsIn (20 bytes): 0 size 20 | 4 version 1 | 8 u32 0 | 12 u32 0 |
 *   16 i32 mode (0: table plugins, 1: the shutdown's log instance).
 * _OpenParmsOut (16 bytes): size 16, version 1, two u32 0; not read back. */
typedef struct _OpenParmsIn {
  uint32_t size;
  uint32_t version;
  uint32_t reserved0;
  uint32_t reserved1;
  int32_t mode;
} _OpenParmsIn;

typedef struct _OpenParmsOut {
  uint32_t size;
  uint32_t version;
  uint32_t reserved0;
  uint32_t reserved1;
} _OpenParmsOut;

/* _CloseParmsIn (12 bytes): size 12, version 1, u32 0.
 * _CloseParmsOut (12 bytes): size 12, version 1, 8 i32 error (0 before). */
typedef struct _CloseParmsIn {
  uint32_t size;
  uint32_t version;
  uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
  uint32_t size;
  uint32_t version;
  int32_t error;
} _CloseParmsOut;

/* _UnloadParmsIn (8 bytes): size 8, version 1.
 * _UnloadParmsOut (12 bytes): size 12, version 1, 8 i32 error (0 before). */
typedef struct _UnloadParmsIn {
  uint32_t size;
  uint32_t version;
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
  uint32_t size;
  uint32_t version;
  int32_t error;
} _UnloadParmsOut;

/* _ReadParmsIn (28 bytes [40]), input of Read.
 *   0        u32 size       28 [40]
 *   4        u32 version    1
 *   8        u32 -          0
 *   12       u8  onThread   1: the call runs on a thread of its own; 3 x u8 0
 *   16       u32 len        bytes at data; 0 for the reader thread
 *   20  [24] ptr data       the request's payload (freed by the core after
 *                           Read returns) or NULL
 *   24  [32] u32 requestID  the request served; 0 for the reader thread
 */
typedef struct _ReadParmsIn {
  uint32_t size;
  uint32_t version;
  uint32_t reserved0;
  uint8_t onThread;
  uint8_t reserved1[3];
  uint32_t len;
  void* data;
  uint32_t requestID;
} _ReadParmsIn;

/* _ReadParmsOut (20 bytes): size 20, version 1, three u32 0; not read back. */
typedef struct _ReadParmsOut {
  uint32_t size;
  uint32_t version;
  uint32_t reserved[3];
} _ReadParmsOut;

/* _WriteParmsIn (192 bytes [200]): an event delivered to Write; the fields
 * of _EventParmsIn from len on, 8 bytes further back.
 *   0        u32 size        192 [200]
 *   4        u32 version     1
 *   8        u32 -           0
 *   12       u8  -           0; 3 x u8 0
 *   16       u32 len         as _EventParmsIn
 *   20  [24] ptr data        the core's copy of the payload, or NULL; valid
 *                            during the call, or until released if kept
 *   24  [32] u32 providerID
 *   28  [36] u32 requestID
 *   32  [40] u32 eventType
 *   36  [44] u32 flags
 *   40  [48] 8   -           event bytes 32..39
 *   48  [56] i32 logLevel
 *   52  [60] 6   -
 *   58  [66] u8  keyFrame
 *   59  [67] 133 -
 */
typedef struct _WriteParmsIn {
  uint32_t size;
  uint32_t version;
  uint32_t reserved0;
  uint8_t reserved1[4];
  uint32_t len;
  void* data;
  uint32_t providerID;
  uint32_t requestID;
  uint32_t eventType;
  uint32_t flags;
  uint8_t extra0[8];
  int32_t logLevel;
  uint8_t extra1[6];
  uint8_t keyFrame;
  uint8_t extra2[133];
} _WriteParmsIn;

/* _WriteParmsOut (24 bytes): size 24, version 1, 8 u32 -, 12 u32 -,
 *   16 i32 error, 20 u32 keep (not 0: the plugin keeps data after Write
 *   returns and sends a DVR_EVENT_RELEASE for it later). */
typedef struct _WriteParmsOut {
  uint32_t size;
  uint32_t version;
  uint32_t reserved0;
  uint32_t reserved1;
  int32_t error;
  uint32_t keep;
} _WriteParmsOut;

/* _IoctlParmsIn (28 bytes [32]).
 *   0        u32 size          28 [32]
 *   4        u32 version       1
 *   8        u32 code          DVR_IOCTL_*
 *   12       u32 blockSize     code 1: 8; codes 2 and 4: 16 [20]
 *   16       u32 blockVersion  1
 *   20       u32 length        code 2: text length; code 4: packet length
 *   24       ptr data          code 2: configuration text; code 4: packet,
 *                              header included; valid only during the call
 */
typedef struct _IoctlParmsIn {
  uint32_t size;
  uint32_t version;
  uint32_t code;
  uint32_t blockSize;
  uint32_t blockVersion;
  uint32_t length;
  void* data;
} _IoctlParmsIn;

/* _IoctlParmsOut (28 bytes), filled by the core before the call (code,
 * resultSize, resultVersion as below, the rest 0); the plugin sets only error
 * and, for code 2, keep.
 *   0 u32 size 28 | 4 u32 version 1 | 8 u32 code | 12 i32 error |
 *   16 u32 keep (code 2: as for Write) | 20 u32 resultSize 8 |
 *   24 u32 resultVersion 1 */
typedef struct _IoctlParmsOut {
  uint32_t size;
  uint32_t version;
  uint32_t code;
  int32_t error;
  uint32_t keep;
  uint32_t resultSize;
  uint32_t resultVersion;
} _IoctlParmsOut;

/* Size of the parameter block that starts at _IoctlParmsIn.blockSize. */
#define DVR_IOCTL_BLOCK_SIZE_PLAIN 8u
#define DVR_IOCTL_BLOCK_SIZE_DATA \
  ((uint32_t)(sizeof(_IoctlParmsIn) - offsetof(_IoctlParmsIn, blockSize)))

/* ---------------------------------------------------------------------------
 * Layout checks.
 */
#ifdef __cplusplus
#define DVR_LAYOUT_ASSERT(cond, name) static_assert(cond, #name)
#else
#define DVR_LAYOUT_ASSERT(cond, name) \
  typedef char dvr_layout_assert_##name[(cond) ? 1 : -1]
#endif
#define DVR_AT(type, field, off) \
  DVR_LAYOUT_ASSERT(offsetof(type, field) == (off), type##_##field)
#define DVR_SIZE(type, bytes) DVR_LAYOUT_ASSERT(sizeof(type) == (bytes), type##_size)

/* Records without pointers: one layout on every target. */
DVR_SIZE(_EventParmsOut, 12);
DVR_AT(_EventParmsOut, result, 8);
DVR_SIZE(_LoadParmsOut, 68);
DVR_AT(_LoadParmsOut, ID, 8);
DVR_AT(_LoadParmsOut, eventMasks, 12);
DVR_AT(_LoadParmsOut, wantsWorkerThread, 52);
DVR_AT(_LoadParmsOut, servesReads, 54);
DVR_AT(_LoadParmsOut, acceptsWrites, 55);
DVR_AT(_LoadParmsOut, error, 60);
DVR_AT(_LoadParmsOut, defaultLogLevel, 64);
DVR_SIZE(_OpenParmsIn, 20);
DVR_AT(_OpenParmsIn, mode, 16);
DVR_SIZE(_OpenParmsOut, 16);
DVR_SIZE(_CloseParmsIn, 12);
DVR_SIZE(_CloseParmsOut, 12);
DVR_AT(_CloseParmsOut, error, 8);
DVR_SIZE(_UnloadParmsIn, 8);
DVR_SIZE(_UnloadParmsOut, 12);
DVR_AT(_UnloadParmsOut, error, 8);
DVR_SIZE(_ReadParmsOut, 20);
DVR_SIZE(_WriteParmsOut, 24);
DVR_AT(_WriteParmsOut, error, 16);
DVR_AT(_WriteParmsOut, keep, 20);
DVR_SIZE(_IoctlParmsOut, 28);
DVR_AT(_IoctlParmsOut, code, 8);
DVR_AT(_IoctlParmsOut, error, 12);
DVR_AT(_IoctlParmsOut, keep, 16);
DVR_AT(_IoctlParmsOut, resultSize, 20);
DVR_AT(_IoctlParmsOut, resultVersion, 24);

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The 32-bit target: the reference layout. */
DVR_SIZE(_EventParmsIn, 184);
DVR_AT(_EventParmsIn, len, 8);
DVR_AT(_EventParmsIn, data, 12);
DVR_AT(_EventParmsIn, providerID, 16);
DVR_AT(_EventParmsIn, requestID, 20);
DVR_AT(_EventParmsIn, eventType, 24);
DVR_AT(_EventParmsIn, flags, 28);
DVR_AT(_EventParmsIn, logLevel, 40);
DVR_AT(_EventParmsIn, keyFrame, 50);
DVR_SIZE(_WriteParmsIn, 192);
DVR_AT(_WriteParmsIn, len, 16);
DVR_AT(_WriteParmsIn, data, 20);
DVR_AT(_WriteParmsIn, providerID, 24);
DVR_AT(_WriteParmsIn, requestID, 28);
DVR_AT(_WriteParmsIn, eventType, 32);
DVR_AT(_WriteParmsIn, flags, 36);
DVR_AT(_WriteParmsIn, logLevel, 48);
DVR_AT(_WriteParmsIn, keyFrame, 58);
DVR_SIZE(_LoadParmsIn, 24);
DVR_AT(_LoadParmsIn, core, 8);
DVR_AT(_LoadParmsIn, eventCallback, 12);
DVR_AT(_LoadParmsIn, reserved, 16);
DVR_SIZE(_ReadParmsIn, 28);
DVR_AT(_ReadParmsIn, onThread, 12);
DVR_AT(_ReadParmsIn, len, 16);
DVR_AT(_ReadParmsIn, data, 20);
DVR_AT(_ReadParmsIn, requestID, 24);
DVR_SIZE(_IoctlParmsIn, 28);
DVR_AT(_IoctlParmsIn, code, 8);
DVR_AT(_IoctlParmsIn, blockSize, 12);
DVR_AT(_IoctlParmsIn, blockVersion, 16);
DVR_AT(_IoctlParmsIn, length, 20);
DVR_AT(_IoctlParmsIn, data, 24);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* LP64 (x86_64, aarch64): pointers 8 bytes wide and 8-aligned. */
DVR_SIZE(_EventParmsIn, 192);
DVR_AT(_EventParmsIn, len, 8);
DVR_AT(_EventParmsIn, data, 16);
DVR_AT(_EventParmsIn, providerID, 24);
DVR_AT(_EventParmsIn, requestID, 28);
DVR_AT(_EventParmsIn, eventType, 32);
DVR_AT(_EventParmsIn, flags, 36);
DVR_AT(_EventParmsIn, logLevel, 48);
DVR_AT(_EventParmsIn, keyFrame, 58);
DVR_SIZE(_WriteParmsIn, 200);
DVR_AT(_WriteParmsIn, len, 16);
DVR_AT(_WriteParmsIn, data, 24);
DVR_AT(_WriteParmsIn, providerID, 32);
DVR_AT(_WriteParmsIn, requestID, 36);
DVR_AT(_WriteParmsIn, eventType, 40);
DVR_AT(_WriteParmsIn, flags, 44);
DVR_AT(_WriteParmsIn, logLevel, 56);
DVR_AT(_WriteParmsIn, keyFrame, 66);
DVR_SIZE(_LoadParmsIn, 32);
DVR_AT(_LoadParmsIn, core, 8);
DVR_AT(_LoadParmsIn, eventCallback, 16);
DVR_AT(_LoadParmsIn, reserved, 24);
DVR_SIZE(_ReadParmsIn, 40);
DVR_AT(_ReadParmsIn, onThread, 12);
DVR_AT(_ReadParmsIn, len, 16);
DVR_AT(_ReadParmsIn, data, 24);
DVR_AT(_ReadParmsIn, requestID, 32);
DVR_SIZE(_IoctlParmsIn, 32);
DVR_AT(_IoctlParmsIn, code, 8);
DVR_AT(_IoctlParmsIn, blockSize, 12);
DVR_AT(_IoctlParmsIn, blockVersion, 16);
DVR_AT(_IoctlParmsIn, length, 20);
DVR_AT(_IoctlParmsIn, data, 24);
#else
#error "unsupported pointer width"
#endif

/* The event payload in every record that carries one sits 8 bytes further
 * back in _WriteParmsIn than in _EventParmsIn, whatever the pointer width. */
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, len) == offsetof(_EventParmsIn, len) + 8,
                  write_follows_event);
DVR_LAYOUT_ASSERT(sizeof(_WriteParmsIn) == sizeof(_EventParmsIn) + 8, write_size);

#undef DVR_AT
#undef DVR_SIZE

#ifdef __cplusplus
} /* extern "C" */
#endif

/* clang-format on */
#endif /* DVR_PLUGIN_H */
