// One side of the movie benchmark (bench/video_remux_bench.sh): moves MOVIE into MPEG-4 the way
// an export does, into a nameless scratch file of FOLDER that goes when the program ends, and
// prints the MPEG-4 file's size.
//
//   video_remux_bench MOVIE FOLDER
#include <fcntl.h>
#include <sys/stat.h>

#include <iostream>

#include "core/common/file_descriptor.hpp"
#include "core/media/video.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: video_remux_bench MOVIE FOLDER\n";
    return 2;
  }
  using parlivo::FileDescriptor;
  const FileDescriptor movie(::open(argv[1], O_RDONLY | O_CLOEXEC));
  const FileDescriptor folder(::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status{};
  if (!movie || !folder || ::fstat(movie.get(), &status) != 0) {
    std::cerr << "video_remux_bench: cannot open the movie or the folder\n";
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (!parlivo::media::can_remux_to_mp4(movie.get(), size)) {
    std::cerr << "video_remux_bench: the movie does not move into MPEG-4\n";
    return 1;
  }
  const auto remuxed =
      parlivo::media::remux_to_mp4(movie.get(), size, folder.get(), [] { return false; });
  if (!remuxed) {
    std::cerr << "video_remux_bench: the remux failed\n";
    return 1;
  }
  std::cout << remuxed->size << "\n";
  return 0;
}
