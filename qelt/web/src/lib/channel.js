// The release channel this page build belongs to; "prod" and "" show nothing.
export const BUILD_CHANNEL = 'alpha';

export function channelLabel(channel = BUILD_CHANNEL) {
  if (!channel || channel === 'prod') return '';
  return channel[0].toUpperCase() + channel.slice(1);
}
