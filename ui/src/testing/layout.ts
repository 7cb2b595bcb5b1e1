/// happy-dom lays nothing out, so every element measures 0 × 0 and the virtual list would draw
/// no rows. This gives the conversation list the height it has in the window; every other
/// element keeps measuring 0.
export function giveConversationListAHeight(height = 600): () => void {
  const descriptor = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("conversation-list") ? height : 0;
    },
  });
  return () => {
    if (descriptor === undefined) {
      delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    } else {
      Object.defineProperty(HTMLElement.prototype, "clientHeight", descriptor);
    }
  };
}
