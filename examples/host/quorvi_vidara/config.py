"""The host's Config: keeps the device number in a JSON file in the user's home."""

import json
import os


class Config:
    def _path(self):
        return os.path.join(os.path.expanduser("~"), ".quorvi-vidara-host.json")

    def _load(self):
        try:
            with open(self._path(), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def get_device_number(self):
        return self._load().get("device_number")

    def store_device_number(self, number):
        data = self._load()
        data["device_number"] = number
        with open(self._path(), "w", encoding="utf-8") as f:
            json.dump(data, f)
