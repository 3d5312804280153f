// The release channel the running agent reports in its status; "prod", none or an empty one
// shows nothing. (The pages are built once for every channel, so they carry none of their own.)
export function channelLabel(channel) {
  if (typeof channel !== 'string' || !channel || channel === 'prod') return '';
  return channel[0].toUpperCase() + channel.slice(1);
}
