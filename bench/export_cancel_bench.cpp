// How long a cancel takes to be answered while photos are converted. One conversation of 16
// photos of 12 megapixels (4032 × 3024, as an iPhone takes them) is exported with media
// conversion; the moment the first converted photo is written, the export is cancelled, the
// other photos being decoded meanwhile. The time from the cancel to the export's answer is
// measured, best and worst of the runs, beside the time one photo takes to convert.
//
//   export_cancel_bench [--benchmark_...]   environment: TMPDIR
#include <benchmark/benchmark.h>
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "core/common/c_ptr.hpp"
#include "core/export/export_conversation.hpp"
#include "core/media/media_conversion.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 16;
constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

// A gradient with some grain, so that the decoder has a photo's work to do.
std::string encode_photo() {
  const c_ptr<heif_context, heif_context_free> context(heif_context_alloc());
  heif_image* raw_image = nullptr;
  heif_image_create(kWidth, kHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image);
  const c_ptr<heif_image, heif_image_release> image(raw_image);
  heif_image_add_plane(image.get(), heif_channel_interleaved, kWidth, kHeight, 8);
  int stride = 0;
  std::uint8_t* pixels = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  std::mt19937 grain(7);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = pixels + y * stride + x * 3;
      const int noise = static_cast<int>(grain() % 24);
      pixel[0] = static_cast<std::uint8_t>((x * 200 / kWidth) + noise);
      pixel[1] = static_cast<std::uint8_t>((y * 200 / kHeight) + noise);
      pixel[2] = static_cast<std::uint8_t>(((x + y) * 100 / (kWidth + kHeight)) + noise);
    }
  }
  heif_encoder* raw_encoder = nullptr;
  heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder);
  const c_ptr<heif_encoder, heif_encoder_release> encoder(raw_encoder);
  heif_encoder_set_lossy_quality(encoder.get(), 80);
  heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, nullptr);
  std::string out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
  };
  heif_context_write(context.get(), &writer, &out);
  return out;
}

/// The home with its conversation of photos, built once, removed at exit.
struct BenchHome {
  fixtures::ScratchFolder scratch{"parlivo-cancel-bench"};
  const fs::path& root = scratch.path();
  std::string photo = encode_photo();

  BenchHome() {
    fixtures::FixtureHome home(root / "home");
    const auto other = home.add_handle("+33 6 12 34 56 78");
    const auto chat = home.add_chat({.chat_identifier = "photos", .handles = {other}});
    for (int n = 0; n < kPhotos; ++n) {
      const std::string name = "IMG_" + std::to_string(1000 + n) + ".HEIC";
      home.add_message(chat, {.date = n,
                              .handle = other,
                              .attachments = {{.filename = "~/Library/Messages/Attachments/" + name,
                                               .transfer_name = name,
                                               .content = photo}}});
    }
    home.write();
    ::setenv("HOME", (root / "home").c_str(), 1);
  }

  /// Seconds from the cancel, asked once the first photo is written, to the export's answer.
  double cancel_seconds() const {
    struct CancelAfterFirstPhoto : exports::ExportObserver {
      void on_progress(const exports::ExportProgress& progress) override {
        if (progress.phase == exports::ExportPhase::converting && progress.done >= 1 && !stop) {
          asked_at = Clock::now();
          stop = true;
        }
      }
      bool cancel_requested() const override { return stop; }
      std::atomic<bool> stop{false};
      Clock::time_point asked_at;
    } observer;
    const fs::path out = root / "out";
    fs::create_directories(out);
    const auto result =
        exports::export_conversation({"1", "Photos", "Moi", out.string(), true}, &observer);
    const std::chrono::duration<double> took = Clock::now() - observer.asked_at;
    if (result || result.error() != exports::ExportError::cancelled || !fs::is_empty(out))
      std::abort();
    fs::remove_all(out);
    return took.count();
  }
};

const BenchHome& bench_home() {
  static const BenchHome home;
  return home;
}

void BM_CancelDuringConversions(benchmark::State& state) {
  const BenchHome& home = bench_home();
  double best = std::numeric_limits<double>::max();
  double worst = 0;
  for (auto _ : state) {
    const double seconds = home.cancel_seconds();
    best = std::min(best, seconds);
    worst = std::max(worst, seconds);
    // The abandoned conversions end before the next run starts its own.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.ResumeTiming();
  }
  state.counters["cancel_best_s"] = best;
  state.counters["cancel_worst_s"] = worst;
}
BENCHMARK(BM_CancelDuringConversions)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OnePhotoConversion(benchmark::State& state) {
  const BenchHome& home = bench_home();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        media::convert_media(home.photo, media::MediaConversion::photo_to_jpeg));
  }
}
BENCHMARK(BM_OnePhotoConversion)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
