// What the benchmark scripts share: their command-line options and the median they report.

const argv = process.argv.slice(2);

// The value after `name` on the command line, or `fallback`.
export const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};

export const flag = (name) => argv.includes(name);

// Null for no samples; the mean of the two middle samples for an even count.
export const median = (xs) => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
