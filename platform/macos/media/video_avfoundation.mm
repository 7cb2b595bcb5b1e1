// QuickTime movies into MPEG-4 on macOS: AVFoundation's passthrough export moves the tracks
// into the new container without re-encoding them, as libavformat does on Linux. AVFoundation
// opens files by URL only, so the descriptors' paths are asked of the system, and the export
// writes a hidden file of the scratch folder that loses its name as soon as it is done.
#import <AVFoundation/AVFoundation.h>
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/media/video.hpp"

namespace parlivo::media {

namespace {

// The path the open descriptor reads or lists now.
NSString* path_of(int fd) {
  char path[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, path) != 0) return nil;
  return [NSString stringWithUTF8String:path];
}

AVURLAsset* movie_read_by(int source) {
  NSString* path = path_of(source);
  if (path == nil) return nil;
  return [AVURLAsset URLAssetWithURL:[NSURL fileURLWithPath:path isDirectory:NO]
                             options:@{
                               AVURLAssetPreferPreciseDurationAndTimingKey : @YES
                             }];
}

// Whether the passthrough export can write this movie's tracks into MPEG-4: asked of the movie
// itself (the session's own list of file types does not look at the tracks' codecs). Called on
// the export's thread, never the main one, which the answer may need.
bool passes_into_mpeg4(AVURLAsset* movie) {
  __block BOOL compatible = NO;
  dispatch_semaphore_t answered = dispatch_semaphore_create(0);
  [AVAssetExportSession determineCompatibilityOfExportPreset:AVAssetExportPresetPassthrough
                                                   withAsset:movie
                                              outputFileType:AVFileTypeMPEG4
                                           completionHandler:^(BOOL answer) {
                                             compatible = answer;
                                             dispatch_semaphore_signal(answered);
                                           }];
  dispatch_semaphore_wait(answered, DISPATCH_TIME_FOREVER);
  return compatible;
}

// At least one audio or video track, a movie AVFoundation reads whole, and tracks whose codecs
// an MPEG-4 file carries.
AVAssetExportSession* passthrough_export(AVURLAsset* movie) {
  bool any = false;
  for (AVAssetTrack* track in movie.tracks) {
    any = any || [track.mediaType isEqualToString:AVMediaTypeVideo] ||
          [track.mediaType isEqualToString:AVMediaTypeAudio];
  }
  if (!any || !movie.playable || !movie.exportable || !passes_into_mpeg4(movie)) return nil;
  return [[AVAssetExportSession alloc] initWithAsset:movie
                                          presetName:AVAssetExportPresetPassthrough];
}

RemuxError failure_of(NSError* error) {
  const bool full =
      ([error.domain isEqualToString:AVFoundationErrorDomain] && error.code == AVErrorDiskFull) ||
      ([error.domain isEqualToString:NSCocoaErrorDomain] &&
       error.code == NSFileWriteOutOfSpaceError);
  return full ? RemuxError::unwritable : RemuxError::unsupported;
}

}  // namespace

bool can_remux_to_mp4(int source, std::uint64_t) {
  @autoreleasepool {
    AVURLAsset* movie = movie_read_by(source);
    return movie != nil && passthrough_export(movie) != nil;
  }
}

std::expected<RemuxedVideo, RemuxError> remux_to_mp4(int source, std::uint64_t, int scratch_folder,
                                                     const std::function<bool()>& interrupted) {
  @autoreleasepool {
    AVURLAsset* movie = movie_read_by(source);
    AVAssetExportSession* session = movie != nil ? passthrough_export(movie) : nil;
    if (session == nil) return std::unexpected(RemuxError::unsupported);
    NSString* folder = path_of(scratch_folder);
    if (folder == nil) return std::unexpected(RemuxError::unwritable);
    const std::string name =
        ".parlivo-video-" + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".mp4";
    NSString* output = [folder stringByAppendingPathComponent:@(name.c_str())];
    session.outputURL = [NSURL fileURLWithPath:output isDirectory:NO];
    session.outputFileType = AVFileTypeMPEG4;
    // The movie's own metadata, its creation date among them, rather than the export's.
    session.metadata = movie.metadata;
    session.shouldOptimizeForNetworkUse = NO;

    dispatch_semaphore_t finished = dispatch_semaphore_create(0);
    [session exportAsynchronouslyWithCompletionHandler:^{
      dispatch_semaphore_signal(finished);
    }];
    bool cancelled = false;
    while (dispatch_semaphore_wait(finished,
                                   dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC)) != 0) {
      if (!cancelled && interrupted && interrupted()) {
        [session cancelExport];
        cancelled = true;
      }
    }
    // Opened, then nameless on every path: a finished, failed or cancelled export alike.
    FileDescriptor file{::openat(scratch_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    ::unlinkat(scratch_folder, name.c_str(), 0);
    switch (session.status) {
      case AVAssetExportSessionStatusCompleted: {
        struct stat status{};
        if (!file || ::fstat(file.get(), &status) != 0) {
          return std::unexpected(RemuxError::unwritable);
        }
        return RemuxedVideo{std::move(file), static_cast<std::uint64_t>(status.st_size)};
      }
      case AVAssetExportSessionStatusCancelled:
        return std::unexpected(RemuxError::interrupted);
      default:
        return std::unexpected(failure_of(session.error));
    }
  }
}

}  // namespace parlivo::media
