// Total dictation time for the dashboard card: "42s", "17m", "25h 1m".
export function formatDuration(seconds) {
  if (seconds < 60) return `${Math.floor(seconds + 0.5)}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds - hours * 3600) / 60);
  return `${hours}h ${minutes}m`;
}
