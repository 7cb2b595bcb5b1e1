/// Gives an element cut short by its style (an ellipsis, a limit of lines) its whole text as a
/// tooltip, and none when the whole text shows. Measured as the pointer comes in: the cut
/// depends on the window's width and on the text alike.
export function showWholeTextWhenCut(event: MouseEvent): void {
  const element = event.currentTarget as HTMLElement;
  const cut =
    element.scrollWidth > element.clientWidth || element.scrollHeight > element.clientHeight;
  if (cut) {
    element.title = element.textContent ?? "";
  } else {
    element.removeAttribute("title");
  }
}
