// Runs fn in a task of its own, after what is queued (a message comes even while a test holds
// the page's clock, unlike a timer).
export function nextTask(fn) {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    fn();
  };
  channel.port2.postMessage(null);
}
