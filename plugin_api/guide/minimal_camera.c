/* minimal_camera.c - a camera plugin: its worker thread sends a video frame
 * every 40 ms until Close, a key frame first and whenever the core asks. */
#define _POSIX_C_SOURCE 200809L
#include <dvr/dvr_records.h>
#include <stdatomic.h>
#include <time.h>

#define CAMERA_ID 0x00500000u /* level index 0x50; bits 0..15 are free */

static DvrEventCallback sendEvent;
static atomic_int closing;

int Load(void* in, void* out) {
  _LoadParmsOut* reply = out; /* the core set its size, version and zeros */
  sendEvent = ((_LoadParmsIn*)in)->eventCallback;
  reply->ID = CAMERA_ID;
  reply->wantsWorkerThread = 1; /* IOCTL code 1 on a thread of its own */
  return 0;
}

int IOCTL(void* in, void* out) {
  static unsigned char frame[4096]; /* the core copies it */
  uint8_t key = 1;
  (void)out;
  if (((_IoctlParmsIn*)in)->code != DVR_IOCTL_WORKER) return 0;
  while (!atomic_load(&closing)) {
    _EventParmsIn event;
    _EventParmsOut result;
    DVR_INIT_RECORD(event, 1);
    DVR_INIT_RECORD(result, 1);
    event.providerID = CAMERA_ID;
    event.eventType = DVR_EVENT_VIDEO;
    event.flags = DVR_FLAG_FRAME;
    event.keyFrame = key;
    event.data = frame;
    event.len = sizeof frame;
    sendEvent(&event, &result);
    /* 3, 4: the core waits for a key frame. 1: the stop began, Close follows. */
    key = result.result == DVR_RESULT_NO_KEY_FRAME || result.result == DVR_RESULT_KEY_FRAME_GAP;
    nanosleep(&(struct timespec){0, 40 * 1000 * 1000}, NULL);
  }
  return 0;
}

int Close(void* in, void* out) {
  (void)in;
  (void)out;
  atomic_store(&closing, 1); /* the worker's IOCTL returns within 40 ms */
  return 0;
}
