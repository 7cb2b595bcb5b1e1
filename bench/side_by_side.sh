# Sourced by the benchmark scripts that time two commands side by side. The caller sets `work`,
# a scratch folder of its own.

# Runs A and B in turn RUNS times, each under /usr/bin/time, and prints the medians of wall time,
# CPU time and peak memory of each side, then the median of the pair-by-pair ratios A/B (pairing
# keeps a ratio meaningful when a shared machine's speed drifts during the call).
side_by_side() {  # RUNS SCRIPT_A SCRIPT_B (each a shell script)
  local runs="$1" pair
  : >"$work/pairs"
  for ((pair = 1; pair <= runs; ++pair)); do
    /usr/bin/time -f "%e %U %S %M" -o "$work/a.time" sh "$2"
    /usr/bin/time -f "%e %U %S %M" -o "$work/b.time" sh "$3"
    paste -d' ' "$work/a.time" "$work/b.time" >>"$work/pairs"
  done
  awk '
    function median(values, n,    i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) {
        t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
      }
      return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    {
      wall_a[NR] = $1; cpu_a[NR] = $2 + $3; peak_a[NR] = $4 / 1024
      wall_b[NR] = $5; cpu_b[NR] = $6 + $7; peak_b[NR] = $8 / 1024
      wall_r[NR] = $1 / $5; cpu_r[NR] = ($2 + $3) / ($6 + $7); peak_r[NR] = $4 / $8
    }
    END {
      printf "A: wall %.2f s, cpu %.2f s, peak %.0f MiB\n", median(wall_a, NR), median(cpu_a, NR), median(peak_a, NR)
      printf "B: wall %.2f s, cpu %.2f s, peak %.0f MiB\n", median(wall_b, NR), median(cpu_b, NR), median(peak_b, NR)
      printf "A/B (median of %d pairs): wall %.2f, cpu %.2f, peak %.2f\n", NR, median(wall_r, NR), median(cpu_r, NR), median(peak_r, NR)
    }' "$work/pairs"
}
