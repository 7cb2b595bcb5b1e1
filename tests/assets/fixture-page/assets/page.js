document.getElementById("root").dataset.loaded = "oui";
