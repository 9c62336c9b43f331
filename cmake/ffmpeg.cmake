# FFmpeg, for the sample plugins, the snapshot tool and the tests only: the
# core itself never links it.
#
#   CORE_FFMPEG, CORE_FFPROBE  the native ffmpeg and ffprobe programs (also in
#                              the ARM trees: they make the test clip and
#                              check what the emulated plugins wrote)
#   CORE_HAVE_FFMPEG_LIBS      TRUE when libavformat, libavcodec, libavutil and
#                              libswscale are found for the target; then
#                              PkgConfig::CORE_AV links them
#   CORE_TEST_CLIP             the test clip in the build tree, made by
#                              tools/make-clip.sh (target test_clip) when
#                              ffmpeg is found: 30 frames a second, the demo's
#   CORE_VIDEO_TEST_CLIP       the same pattern at 60 frames a second, 5 s, an
#                              IDR picture every 30 frames: the video tests'
#                              (a camera sends a clip at its own rate, and the
#                              recordings' time stamps agree with its SPS)
include_guard(GLOBAL)

find_program(CORE_FFMPEG ffmpeg)
find_program(CORE_FFPROBE ffprobe)

set(CORE_HAVE_FFMPEG_LIBS FALSE)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    # Only the target's packages: the host's .pc files would link x86 libraries.
    set(ENV{PKG_CONFIG_LIBDIR}
        "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
  endif()
  pkg_check_modules(CORE_AV QUIET IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
  if(CORE_AV_FOUND)
    set(CORE_HAVE_FFMPEG_LIBS TRUE)
  endif()
endif()
if(NOT CORE_HAVE_FFMPEG_LIBS)
  message(STATUS "FFmpeg libraries not found for this target: the recorder writes Matroska "
                 "only where they are; the snapshot tool and the Matroska tests are not built")
endif()

set(CORE_TEST_CLIP ${CMAKE_BINARY_DIR}/clips/test-pattern.h264)
set(CORE_VIDEO_TEST_CLIP ${CMAKE_BINARY_DIR}/clips/test-pattern-60fps.h264)
if(CORE_FFMPEG)
  add_custom_command(OUTPUT ${CORE_TEST_CLIP}
                     COMMAND bash ${CMAKE_SOURCE_DIR}/tools/make-clip.sh ${CORE_TEST_CLIP}
                     DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-clip.sh
                     COMMENT "Making the test clip (ffmpeg, x264)")
  add_custom_command(OUTPUT ${CORE_VIDEO_TEST_CLIP}
                     COMMAND bash ${CMAKE_SOURCE_DIR}/tools/make-clip.sh ${CORE_VIDEO_TEST_CLIP}
                             --fps 60 --gop 30 --seconds 5
                     DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-clip.sh
                     COMMENT "Making the video tests' clip (ffmpeg, x264)")
  add_custom_target(test_clip ALL DEPENDS ${CORE_TEST_CLIP} ${CORE_VIDEO_TEST_CLIP})
elseif(NOT CORE_FFMPEG)
  message(STATUS "ffmpeg not found: no test clip; the H.264 tests are not built")
endif()
