"""Scenarios of the window's end-to-end tests: the sources of conversations — no access, no
history, a phone backup only or added from another disk, contact names and folders, a locked
database."""

import os
import shutil
import sqlite3
import subprocess
import zipfile

from e2e_harness import check_accessibility, expect, rows, set_search, wait_until, window_geometry
from export_scenarios import CopyGate


def test_access_needed(h):
    # A database that is there but cannot be read, as without Full Disk Access.
    home = h.home("home-unreadable", with_messages=False)
    os.makedirs(os.path.join(home, "Library", "Messages"))
    with open(os.path.join(home, "Library", "Messages", "chat.db"), "w") as database:
        database.write("pas une base")
    session = h.session(h.env(home, "data-unreadable"))
    try:
        session.wait_for("return document.querySelector('.permission-state h2')?.textContent"
                         " === 'Autoriser l’accès à Messages'", "the access-needed screen")
        expect(session.status() == "L’accès à Messages est nécessaire pour afficher vos "
               "conversations.", f"status: {session.status()!r}")
        session.screenshot(os.path.join(h.artifacts, "access-needed.png"))
        check_accessibility(h, session, "access needed")
    finally:
        session.close()


def test_no_messages_history(h):
    """Without any chat.db no access would help: the page says so, and offers no search and no
    contact names while there is no list."""
    home = h.home("home-empty", with_messages=False)
    session = h.session(h.env(home, "data-empty"))
    try:
        session.wait_for("return document.querySelector('.permission-state h2')?.textContent"
                         " === 'Aucune conversation à exporter'", "the no-history screen")
        expect(session.status() == "Aucun historique Messages sur ce Mac.",
               f"status: {session.status()!r}")
        expect(session.run("return [...document.querySelectorAll('button')]"
                           ".every(b => !b.textContent.startsWith('Ouvrir'))"),
               "the settings are offered without a database")
        expect(session.run("return document.querySelector('.search-field input').disabled"
                           " && [...document.querySelectorAll('button')].find(b => b.textContent"
                           " === 'Afficher les noms des contacts…')?.disabled === true"),
               "the search or the contacts button is enabled without a list")
        session.screenshot(os.path.join(h.artifacts, "no-history.png"))
        check_accessibility(h, session, "no Messages history")
    finally:
        session.close()


def type_backup_password(session, password):
    session.run("const field = document.querySelector('input[type=password]');"
                "field.value = arguments[0];"
                "field.dispatchEvent(new Event('input', {bubbles: true}));", password)
    session.click_button("Déverrouiller")


def test_phone_backup_only(h):
    """A Mac without Messages history and one encrypted phone backup: the backup is offered at
    once, a wrong password is told beside the field, the right one lists the phone's
    conversations, and one of them is exported from the backup."""
    home = h.home("home-phone", with_messages=False)
    subprocess.run([h.home_builder, home, "--phone-only"], check=True)
    exports = os.path.join(h.scratch, "Exports du téléphone")
    os.makedirs(exports)
    session = h.session(h.env(home, "data-phone", PARLIVO_E2E_PICKED_FOLDER=exports))
    try:
        session.wait_for("return document.querySelector('input[type=password]') !== null",
                         "the backup's password field")
        expect(session.run("return document.querySelector('.source-choice input:checked')"
                           "?.closest('label').textContent")
               == "iPhone de Camille · sauvegarde du 3 janvier 2027, sauvegarde chiffrée",
               "the backup is not the source chosen, with its date and lock")
        expect(session.run("return document.querySelector('.permission-state h2')?.textContent")
               != "Aucune conversation à exporter", "the no-history screen is shown instead")
        session.screenshot(os.path.join(h.artifacts, "backup-locked.png"))
        check_accessibility(h, session, "a locked backup")

        type_backup_password(session, "pas le bon")
        session.wait_for("return document.querySelector('.field-error')?.textContent"
                         " === 'Mot de passe incorrect pour cette sauvegarde.'",
                         "the wrong password's sentence")
        expect(session.run("return document.querySelector('input[type=password]').value") == "",
               "the password stays in its field after the call")
        check_accessibility(h, session, "a wrong backup password")

        type_backup_password(session, "parlivo-demo")
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the backup's conversations", 60)
        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click()")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === 'Famille'", "the selected conversation")
        session.wait_for("return document.querySelector('.conversation-overview')"
                         "?.textContent.includes('4 messages')", "the backup's overview")
        check_accessibility(h, session, "an unlocked backup's conversation")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.destination-row')?.textContent"
                         ".includes(arguments[0])", "the chosen folder", 30, exports)
        session.click_button("Créer le ZIP")
        wait_until(lambda: session.status() not in ("Création du ZIP…", "", None), 120,
                   "the export to finish")
        expect(session.status() == "Le ZIP est prêt. Parlivo — Famille.zip",
               f"export status: {session.status()!r}")
        expect(os.listdir(exports) == ["Parlivo — Famille.zip"],
               f"the folder holds {os.listdir(exports)}")
        with zipfile.ZipFile(os.path.join(exports, "Parlivo — Famille.zip")) as zipped:
            names = zipped.namelist()
            expect("Parlivo — Famille/Médias/IMG_1.PNG" in names, f"archive holds {names}")
            transcript = zipped.read("Parlivo — Famille/_chat.txt").decode()
        expect("On se retrouve dimanche ?" in transcript, f"unexpected transcript:\n{transcript}")

        expect(session.run("return JSON.stringify({...localStorage}).includes('parlivo-demo')"
                           " || document.documentElement.outerHTML.includes('parlivo-demo')")
               is False, "the password is kept by the page")

        session.click_button("Verrouiller")
        session.wait_for("return document.querySelector('input[type=password]') !== null"
                         " && document.querySelectorAll('.conversation-row').length === 0",
                         "the backup locked again")
    finally:
        session.close()


class Mount:
    """A mount made for one test and undone after it; `mounted` is False where mounting is not
    permitted."""

    def __init__(self, *arguments):
        self.where = arguments[-1]
        self.mounted = subprocess.run(["mount", *arguments], capture_output=True).returncode == 0

    def undo(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.where], check=True)
            self.mounted = False


def test_names_and_folders(h):
    """With contact names allowed in an earlier launch: the button says so at once, the titles
    are names, and the search still finds a conversation by any of its numbers, a group by its
    members'. Then exports into a read-only folder and onto a full disk say so beside the
    folder."""
    home = h.home("home-names", with_messages=False)
    subprocess.run([h.home_builder, home, "1"], check=True)
    data = os.path.join(h.scratch, "data-names")
    os.makedirs(os.path.join(data, "parlivo", "contacts"))
    with open(os.path.join(data, "parlivo", "contacts", "carnet.vcf"), "w") as card:
        card.write("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Roux;Camille;;;\r\nFN:Camille Roux\r\n"
                   "TEL;TYPE=CELL:06 11 00 00 00\r\nEND:VCARD\r\n")
    os.makedirs(os.path.join(data, "config", "parlivo"))
    with open(os.path.join(data, "config", "parlivo", "contacts-authorization"), "w") as granted:
        granted.write("3\n")
    folder = os.path.join(h.scratch, "Destination")
    os.makedirs(folder)
    session = h.session(h.env(home, "data-names", PARLIVO_E2E_PICKED_FOLDER=folder,
                              LANG="fr_FR.UTF-8"))
    mounts = []
    try:
        session.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent"
                         " === 'Noms des contacts activés' && b.disabled)",
                         "the contact names on at launch")
        session.wait_for("return document.querySelectorAll('.conversation-row').length === 3",
                         "the conversation list")
        expect("Camille Roux" in rows(session), f"no contact name in {rows(session)}")
        for query, found in (("06 11 00 00 00", ["Camille Roux"]), ("+33 6 11", ["Camille Roux"]),
                             ("06 12", ["Famille"]), ("hugo@", ["Famille"])):
            set_search(session, query)
            session.wait_for("return document.querySelectorAll('.conversation-row').length"
                             " === arguments[0]", f"the search for {query!r}", 10, len(found))
            expect(rows(session) == found, f"the search for {query!r} kept {rows(session)}")
        set_search(session, "")
        session.wait_for("return document.querySelectorAll('.conversation-row').length === 3",
                         "the full list again")

        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click()")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path')?.title === arguments[0]",
                         "the chosen folder", 10, folder)

        # An empty name is marked beside its field, and takes the focus.
        session.run("const input = document.querySelector('.form-field input');"
                    "input.value = ''; input.dispatchEvent(new Event('input', {bubbles: true}));")
        session.click_button("Créer le ZIP")
        session.wait_for("return document.querySelector('#self-name-error')?.textContent"
                         " === 'Indiquez votre nom pour reconnaître vos messages dans le ZIP.'"
                         " && document.activeElement === document.querySelector('.form-field input')",
                         "the empty name marked", 10)
        check_accessibility(h, session, "an empty name")
        session.run("const input = document.querySelector('.form-field input');"
                    "input.value = 'Moi'; input.dispatchEvent(new Event('input', {bubbles: true}));")

        def export_fails_beside_the_folder(sentence_start, state):
            session.click_button("Créer le ZIP")
            error = session.wait_for(
                "const e = document.querySelector('#destination-error')?.textContent ?? '';"
                "return e.startsWith(arguments[0]) ? e : null", state, 60, sentence_start)
            expect(session.run("return document.querySelector('.destination-row.is-invalid')"
                               " !== null"), f"the folder is not marked: {state}")
            expect(os.listdir(folder) == [], f"{state} left {os.listdir(folder)}")
            check_accessibility(h, session, state)
            return error

        read_only = Mount("--bind", "-o", "ro", os.path.join(h.scratch, "Destination"), folder)
        mounts.append(read_only)
        if read_only.mounted:
            # A bind mount is read-write until remounted read-only.
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
            export_fails_beside_the_folder(
                "Parlivo ne peut pas écrire dans ce dossier. Choisissez-en un autre.",
                "a read-only folder")
            read_only.undo()
        else:
            print("note: read-only mounts are not permitted here; that step was skipped")

        full = Mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", folder)
        mounts.append(full)
        if full.mounted:
            sentence = export_fails_beside_the_folder(
                "Il n’y a pas assez de place dans ce dossier\u202f: il faut environ ", "a full disk")
            expect(sentence.endswith(" sont libres."), f"full disk: {sentence!r}")
            session.screenshot(os.path.join(h.artifacts, "full-disk.png"))
            full.undo()
            # With room again, the ZIP is made and the folder's mark goes.
            session.click_button("Créer le ZIP")
            wait_until(lambda: session.status().startswith("Le ZIP est prêt. "), 60,
                       "the export with room")
            expect(session.run("return document.querySelector('.destination-row.is-invalid')"
                               " === null"), "the folder stayed marked")
        else:
            print("note: tmpfs mounts are not permitted here; the full disk was skipped")
    finally:
        for mount in mounts:
            mount.undo()
        session.close()


def test_listing_held_by_a_locked_database(h):
    """A listing that waits for a database Messages holds locked leaves the window free: the page
    says that the list is loading, keys reach it, and the bridge answers at once; the list comes
    once the lock goes."""
    home = h.home("home-locked", with_messages=False)
    session = h.session(h.env(home, "data-locked"))
    lock = None
    try:
        session.wait_for("return document.querySelector('.permission-state') !== null",
                         "the no-history screen")
        subprocess.run([h.home_builder, home], check=True)
        # Under the rollback journal a writer's exclusive lock keeps readers waiting, as
        # Messages does while it writes; the listing waits up to 5 s for it.
        lock = sqlite3.connect(os.path.join(home, "Library", "Messages", "chat.db"),
                               isolation_level=None)
        lock.execute("PRAGMA journal_mode=DELETE")
        lock.execute("BEGIN EXCLUSIVE")
        session.click_button("Actualiser")
        session.wait_for("return document.querySelector('.list-loading')?.textContent"
                         " === 'Chargement de la liste…'", "the loading line", 3)
        expect(session.run("return [...document.querySelectorAll('button')]"
                           ".some(b => b.textContent === 'Lecture de Messages…')"),
               "the refresh button does not say that it reads")
        check_accessibility(h, session, "a listing under way")

        answered = session.run_async(
            "const done = arguments[0]; const start = performance.now();"
            "window.webkit.messageHandlers.parlivo.postMessage("
            "  JSON.stringify({command: 'app:name', args: {}}))"
            ".then(reply => done([JSON.parse(reply), performance.now() - start]));")
        expect(answered[0] == {"ok": "Parlivo"}, f"app:name during the listing: {answered}")
        expect(answered[1] < 1000, f"app:name took {answered[1]:.0f} ms during the listing")
        window_id, _ = window_geometry(h.display)
        env = dict(os.environ, DISPLAY=h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)
        # No list yet, so no search field to type in: the key is heard by the page itself.
        session.run("window.__keysHeard = [];"
                    "document.addEventListener('keydown', e => window.__keysHeard.push(e.key));"
                    "document.querySelector('.refresh-action').focus()")
        subprocess.run(["xdotool", "type", "F"], env=env, check=True)
        wait_until(lambda: "F" in session.run("return window.__keysHeard"), 2,
                   "a key typed during the listing")
        expect(session.run("return document.querySelector('.list-loading').textContent") ==
               "Chargement de la liste…", "the listing ended while the database was locked")

        lock.execute("COMMIT")
        lock.close()
        lock = None
        session.run("const input = document.querySelector('.search-field input');"
                    "input.value = ''; input.dispatchEvent(new Event('input', {bubbles: true}));")
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the list once the lock is gone")
        expect(session.run("return document.querySelector('.list-loading').textContent") == "",
               "the loading line stayed after the listing")
    finally:
        if lock is not None:
            lock.close()
        session.close()


class UnlockGate(CopyGate):
    """Holds each unlocking of a backup in the test window as its derivation starts, until
    released: the window reads one byte of this pipe per derivation. The test thereby cancels an
    unlocking while its derivation runs, whatever the speed of the machine."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "unlock-gate")
        os.mkfifo(self.path)
        self.pipe = os.open(self.path, os.O_RDWR)


def test_added_backup_unlock_cancelled(h):
    """A backup kept outside the backups folder (on another disk): "Ajouter une sauvegarde…"
    adds the folder chosen in the picker; an unlocking cancelled while its derivation runs is
    answered at once and leaves the backup locked, its field free; the next one lists the
    phone's conversations; the next launch offers the backup again."""
    home = h.home("home-added")
    phone = h.home("home-added-phone", with_messages=False)
    subprocess.run([h.home_builder, phone, "--phone-only"], check=True)
    backups = os.path.join(phone, "Library", "Application Support", "MobileSync", "Backup")
    [name] = os.listdir(backups)
    folder = os.path.join(h.scratch, "Disque externe", "Sauvegarde de Camille")
    os.makedirs(os.path.dirname(folder))
    shutil.move(os.path.join(backups, name), folder)
    gate = UnlockGate(h.scratch)
    env = h.env(home, "data-added", PARLIVO_E2E_PICKED_FOLDER=folder,
                PARLIVO_E2E_UNLOCK_GATE=gate.path)
    chosen_label = ("return document.querySelector('.source-choice input:checked')"
                    "?.closest('label').textContent")
    progress = "return document.querySelector('.unlock-progress')?.textContent"
    session = h.session(env)
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the Mac's conversations")
        expect(session.run("return document.querySelector('.source-choice')") is None,
               "a source choice is shown without any backup")
        session.click_button("Ajouter une sauvegarde…")
        session.wait_for("return document.querySelector('input[type=password]') !== null",
                         "the added backup's password field")
        expect(session.run(chosen_label)
               == "iPhone de Camille · sauvegarde du 3 janvier 2027, sauvegarde chiffrée",
               f"the source chosen is {session.run(chosen_label)!r}")
        check_accessibility(h, session, "an added backup")

        type_backup_password(session, "parlivo-demo")
        session.wait_for(progress + " === 'Déverrouillage de la sauvegarde…'"
                         " && [...document.querySelectorAll('button')]"
                         ".some(b => b.textContent === 'Annuler')", "the unlocking under way")
        check_accessibility(h, session, "a backup being unlocked")
        session.screenshot(os.path.join(h.artifacts, "backup-unlocking.png"))
        # Answered while the derivation is still held at the gate.
        session.click_button("Annuler")
        session.wait_for(progress + " === 'Déverrouillage annulé.'", "the unlocking cancelled")
        expect(session.run("const field = document.querySelector('input[type=password]');"
                           "return !field.disabled && field.getAttribute('aria-invalid') === null"
                           " && document.querySelectorAll('.conversation-row').length === 0"),
               "the cancelled backup is not left locked with its field free")
        check_accessibility(h, session, "a backup's unlocking cancelled")

        gate.open_for_good()
        type_backup_password(session, "parlivo-demo")
        session.wait_for("return document.querySelector('input[type=password]') === null"
                         " && [...document.querySelectorAll('.conversation-row')]"
                         ".some(r => r.textContent.includes('Famille'))",
                         "the added backup's conversations", 60)
        expect(session.run("return document.documentElement.outerHTML.includes('parlivo-demo')")
               is False, "the password is kept by the page")
    finally:
        gate.open_for_good()
        session.close()

    # Remembered in the data folder: offered at the next launch, locked again.
    session = h.session(env)
    try:
        session.wait_for("return [...document.querySelectorAll('.source-choice label')]"
                         ".some(l => l.textContent.startsWith('iPhone de Camille'))",
                         "the added backup at the next launch")
    finally:
        session.close()
