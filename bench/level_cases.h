// Benchmark cases by kernel level: one case per level, named
// "<name>/plain", "<name>/sse2", "<name>/avx2", each running the forms that
// the selectors install at that level (tests/support/kernel_levels.h). A
// level this build or processor lacks is skipped with a message.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/kernel_levels.h"

inline constexpr std::initializer_list<kernel_level> all_kernel_levels = {
    kernel_level::plain, kernel_level::sse2, kernel_level::avx2};

// True (and the case marked skipped) when the level cannot run here.
inline bool skip_missing_level(benchmark::State& state, kernel_level level) {
  if (kernel_level_here(level)) return false;
  state.SkipWithError("kernel level not available here");
  return true;
}

// Registers bench(state, level) once per level; the returned handle
// applies further settings (arguments, units) to every case.
class level_cases {
 public:
  explicit level_cases(std::vector<benchmark::internal::Benchmark*> cases)
      : cases_(std::move(cases)) {}
  template <typename Setting>
  level_cases& apply(Setting setting) {
    for (auto* b : cases_) setting(b);
    return *this;
  }
  level_cases& ArgName(const char* name) {
    return apply([name](auto* b) { b->ArgName(name); });
  }
  level_cases& DenseRange(int first, int last) {
    return apply([first, last](auto* b) { b->DenseRange(first, last); });
  }
  level_cases& Unit(benchmark::TimeUnit unit) {
    return apply([unit](auto* b) { b->Unit(unit); });
  }

 private:
  std::vector<benchmark::internal::Benchmark*> cases_;
};

template <typename Bench>
level_cases register_level_cases(const std::string& name,
                                 std::initializer_list<kernel_level> levels,
                                 Bench bench) {
  std::vector<benchmark::internal::Benchmark*> cases;
  for (kernel_level level : levels)
    cases.push_back(benchmark::RegisterBenchmark(
        (name + "/" + kernel_level_name(level)).c_str(),
        [bench, level](benchmark::State& state) {
          if (!skip_missing_level(state, level)) bench(state, level);
        }));
  return level_cases(std::move(cases));
}
