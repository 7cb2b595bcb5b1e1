import os
import tempfile
import unittest

import support  # noqa: F401 (puts the tools on the path)

import restore_links


class RestoreLinks(unittest.TestCase):
    def test_link_files_become_links_and_other_files_stay(self):
        with tempfile.TemporaryDirectory() as sdk:
            framework = os.path.join(sdk, "Contacts.framework")
            os.makedirs(os.path.join(framework, "Versions/A/Headers"))
            files = {
                "Versions/A/Headers/Contacts.h": b"#import <Foundation/Foundation.h>\n",
                "Versions/Current": b"A",
                "Headers": b"Versions/Current/Headers",  # through another link file
                "Modules": b"Versions/Current/Modules",  # leads nowhere: stays a file
                "VERSION": b"11.3",  # a path-like text that names nothing
            }
            for relative, text in files.items():
                with open(os.path.join(framework, relative), "wb") as file:
                    file.write(text)
            self.assertEqual(restore_links.restore(sdk), 2)
            self.assertEqual(os.readlink(os.path.join(framework, "Headers")), "Versions/Current/Headers")
            self.assertTrue(os.path.isfile(os.path.join(framework, "Headers/Contacts.h")))
            for relative in ("Modules", "VERSION", "Versions/A/Headers/Contacts.h"):
                path = os.path.join(framework, relative)
                self.assertFalse(os.path.islink(path), relative)
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), files[relative])


if __name__ == "__main__":
    unittest.main()
